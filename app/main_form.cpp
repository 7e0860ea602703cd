/*
 * Builds the window and its database components in code and wires their events. The constructor
 * sets the design values; FormCreate then replaces the port, private folder and connection target
 * with those from the registry. From there the memo's lines carry the data: one button normalises
 * a file and loads it, one changes the lines through a claim lookup on tblClaim, and one writes
 * them out. Session, database and table are joined by the names snName and dbName, which must stay
 * the same in each component that uses them.
 */
#include "app/main_form.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "app/claim_fixer.h"
#include "app/claim_table_lookup.h"
#include "app/registry_settings.h"
#include "app/segment_file.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"

namespace korvel {

namespace {

// The components hold paths in the engine's form ("\" separators); a user
// of this system reads them with "/".
std::string ShownPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Sets the buttons as "Fix" leaves them on every way out.
class TFixButtonsGuard {
 public:
  // Holds a reference, not a copy, because Button2Click sets the flag only after the run; the bool
  // must therefore outlive the guard.
  TFixButtonsGuard(TForm1& form, const bool& mismatch) : form_(form), mismatch_(mismatch) {}
  ~TFixButtonsGuard() {
    form_.Button1->SetEnabled(true);
    form_.Button2->SetEnabled(true);
    form_.Button3->SetEnabled(!mismatch_);
  }
  TFixButtonsGuard(const TFixButtonsGuard&) = delete;
  TFixButtonsGuard& operator=(const TFixButtonsGuard&) = delete;

 private:
  TForm1& form_;
  const bool& mismatch_;
};

}  // namespace

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  SetName("Form1");
  SetCaption("Wendlequay");
  SetClientSize(808, 675);
  SetFont("Tahoma", 11);

  Label1 = new TLabel(this);
  Label1->SetName("Label1");
  Label1->SetParent(this);
  Label1->SetPosition(8, 8);
  Label1->SetCaption("Label1");

  auto makeButton = [this](const char* name, const char* caption, int top, int tabOrder) {
    auto* button = new TButton(this);
    button->SetName(name);
    button->SetParent(this);
    button->SetBounds(712, top, 75, 25);
    button->SetCaption(caption);
    button->SetTabOrder(tabOrder);
    return button;
  };
  Button1 = makeButton("Button1", "Open File", 25, 0);
  Button2 = makeButton("Button2", "Fix", 56, 1);
  Button3 = makeButton("Button3", "Save", 88, 2);

  Memo1 = new TMemo(this);
  Memo1->SetName("Memo1");
  Memo1->SetParent(this);
  Memo1->SetBounds(8, 27, 681, 640);
  Memo1->SetTabOrder(3);
  Memo1->SetWordWrap(false);
  Memo1->Lines().Add("Memo1");

  // The session first, so that the database and the table find it by name.
  KORVELSession1 = new TKORVELSession(this);
  KORVELSession1->SetName("KORVELSession1");
  KORVELSession1->SetSessionName("snName");
  KORVELSession1->SetSessionType(TSessionType::stLocal);
  KORVELSession1->SetLockRetryCount(15);
  KORVELSession1->SetLockWaitTime(100);
  KORVELSession1->SetLockProtocol(TLockProtocol::lpPessimistic);
  KORVELSession1->SetProgressSteps(20);
  KORVELSession1->SetRemoteEncryption(false);
  KORVELSession1->SetRemoteEncryptionPassword("quillonmarv");
  KORVELSession1->SetRemoteCompression(0);
  KORVELSession1->SetRemoteAddress("127.0.0.1");
  KORVELSession1->SetRemotePort(12005);
  KORVELSession1->SetRemoteTrace(false);
  KORVELSession1->SetRemoteUser("Admin");
  KORVELSession1->SetRemotePassword("Rkwinol");
  KORVELSession1->SetRemoteTimeout(300);
  KORVELSession1->SetRemotePing(false);
  KORVELSession1->SetRemotePingInterval(60);

  KORVELDatabase1 = new TKORVELDatabase(this);
  KORVELDatabase1->SetName("KORVELDatabase1");
  KORVELDatabase1->SetDatabaseName("dbName");
  KORVELDatabase1->SetSessionName("snName");
  KORVELDatabase1->SetKeepTablesOpen(false);

  tblClaim = new TKORVELTable(this);
  tblClaim->SetName("tblClaim");
  tblClaim->SetDatabaseName("dbName");
  tblClaim->SetSessionName("snName");
  tblClaim->SetTableName("Claim");
  // The lookup's FindKey searches by claim number, so the table has to be open on an index that
  // starts with Number; stepping from record to record depends on that order too.
  tblClaim->SetIndexFieldNames("Number");
  tblClaim->SetAutoDisplayLabels(false);
  tblClaim->SetCopyOnAppend(false);

  OpenTextFileDialog1 = new TOpenTextFileDialog(this);
  OpenTextFileDialog1->SetName("OpenTextFileDialog1");
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->SetName("SaveDialog1");

  OnCreate = [this](TComponent* sender) { FormCreate(sender); };
  Button1->OnClick = [this](TComponent* sender) { Button1Click(sender); };
  Button2->OnClick = [this](TComponent* sender) { Button2Click(sender); };
  Button3->OnClick = [this](TComponent* sender) { Button3Click(sender); };
}

TForm1::~TForm1() {
  // The table goes before the database and the session it uses.
  Destroying();
  delete tblClaim;
  delete KORVELDatabase1;
  delete KORVELSession1;
}

std::string TForm1::ExecutableFolder() {
  char path[PATH_MAX + 1];
  // readlink adds no terminating zero, so the string is built from the returned length. An
  // executable at /opt/tool/app gives /opt/tool/; on failure the current directory is used.
  const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return "./";
  const std::string executable(path, static_cast<std::size_t>(length));
  return executable.substr(0, executable.find_last_of('/') + 1);
}

void TForm1::FormCreate(TComponent* /*sender*/) {
  Memo1->Lines().Clear();
  // Made inactive first, so that the port, private folder and session type are set on a closed
  // session.
  KORVELSession1->SetActive(false);
  KORVELSession1->SetRemotePort(ReadServerPort(false));

  const std::string privateDir = ExecutableFolder() + "Temp";
  std::error_code error;
  // A folder that already exists is no error here; a failure is raised below with the folder named
  // in its message.
  std::filesystem::create_directories(privateDir, error);
  if (error) throw std::filesystem::filesystem_error("Cannot create the folder " + privateDir, error);
  KORVELSession1->SetPrivateDir(privateDir);

  // Only the exact text Remote selects the server; an empty setting or another spelling falls to
  // the local directory.
  if (ReadConnectType() == "Remote") {
    KORVELSession1->SetRemoteAddress(ReadServerAddress());
    KORVELSession1->SetSessionType(TSessionType::stRemote);
    KORVELDatabase1->SetRemoteDatabase(ReadRemoteDatabase());
    Label1->SetCaption(KORVELSession1->RemoteAddress() + " -:- " + KORVELDatabase1->RemoteDatabase());
  } else {
    KORVELSession1->SetSessionType(TSessionType::stLocal);
    KORVELDatabase1->SetDirectory(ReadDataDirectory());
    Label1->SetCaption(ShownPath(KORVELDatabase1->Directory()));
  }
}

void TForm1::Button1Click(TComponent* /*sender*/) {
  if (!OpenTextFileDialog1->Execute()) return;
  // The rewrite comes before the load, so the memo shows the normalised lines. Fix recognises a
  // segment only at the start of a line, which is why a file held on one line, like the example,
  // has to be split first.
  NormalizeSegmentFile(OpenTextFileDialog1->FileName());
  Memo1->Lines().LoadFromFile(OpenTextFileDialog1->FileName());
}

void TForm1::Button2Click(TComponent* /*sender*/) {
  // Declared before the guard, so it is destroyed after it and the guard's destructor can still
  // read it.
  bool mismatch = false;
  Button1->SetEnabled(false);
  Button2->SetEnabled(false);
  Button3->SetEnabled(false);
  TFixButtonsGuard restore(*this, mismatch);
  // Made anew for each click, so answers prepared in one run are not used in the next.
  TClaimTableLookup lookup(*tblClaim);
  TClaimFixer fixer(lookup);
  fixer.Run(Memo1->Lines());
  mismatch = fixer.Mismatch();
}

void TForm1::Button3Click(TComponent* /*sender*/) {
  if (!SaveDialog1->Execute()) return;
  Memo1->Lines().SaveToFile(SaveDialog1->FileName());
}

}  // namespace korvel
