// The real window driven as a user would: settings in a temporary registry
// store, a Claim table made with the engine, an 835 file on disk, and the
// dialogs answered through the GUI's seam.

#include "app/main_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/example_claims.h"
#include "app/program.h"
#include "app/registry_settings.h"
#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "platform/registry_store.h"
#include "testing/helper_program.h"
#include "testing/line_process.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::LineProcess;
using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;
using platform::RegistryAccess;
using platform::TRegistryStore;

constexpr const char* kDataKey = "software\\Orvanta\\data";

// An 835 file with "~" terminators and CR LF between segments, as many
// senders write them.
std::string Sample835(const std::vector<std::string>& body) {
  std::string text =
      "ISA*00*          *00*          *ZZ*PAYER          *ZZ*CLINIC         *261213*0900*^*00501*000000007*0*P*:~\r\n";
  for (const std::string& segment : body) text += segment + "\r\n";
  return text;
}

class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    for (const char* name : {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"}) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("KORVEL_REGISTRY_HKCU", dir_.file("user.reg").c_str(), 1);
    ::setenv("KORVEL_REGISTRY_HKLM", dir_.file("machine.reg").c_str(), 1);
    std::filesystem::create_directory(Database());
    StartupComponents();
    CreateClaimTable(Database(), {{1234, "P77"}, {1001, "P1001"}, {17, "P17"}});
  }

  ~MainWindow() override {
    application_.reset();
    EndProgram();
    ShutdownComponents();
    const char* names[] = {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) {
        ::setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
  }

  std::string Database() const { return dir_.file("claims db"); }

  void SetUser(const std::string& key, const std::string& name, const std::string& value) {
    TRegistryStore store(dir_.file("user.reg"), RegistryAccess::kAllAccess);
    ASSERT_TRUE(store.WriteString(key, name, value));
  }
  void SetMachine(const std::string& key, const std::string& name, const std::string& value) {
    TRegistryStore store(dir_.file("machine.reg"), RegistryAccess::kAllAccess);
    ASSERT_TRUE(store.WriteString(key, name, value));
  }

  // Starts the application and its window as the program entry does.
  TForm1& Open() {
    application_ = std::make_unique<TApplication>();
    form_ = StartProgram(*application_);
    form_->Show();
    return *form_;
  }
  TForm1& OpenLocal() {
    SetUser(kDataKey, "ConnectType", "Local");
    SetUser(kDataKey, "Directory", Database());
    return Open();
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 0; i < form_->Memo1->Lines().Count(); ++i) out.push_back(form_->Memo1->Lines().Get(i));
    return out;
  }

  // The three buttons' Enabled states.
  std::vector<bool> Buttons() const {
    return {form_->Button1->Enabled(), form_->Button2->Enabled(), form_->Button3->Enabled()};
  }

  void OpenFile(const std::string& path) {
    dialogs_.AnswerPath(path);
    form_->Button1->ClickAsUser();
  }

  TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
  TScriptedDialogs dialogs_;
  std::unique_ptr<TApplication> application_;
  TForm1* form_ = nullptr;
};

TEST_F(MainWindow, TheWindowAsDesigned) {
  TForm1& form = OpenLocal();
  EXPECT_EQ(form.Caption(), "Wendlequay");
  EXPECT_EQ(form.ClientWidth(), 808);
  EXPECT_EQ(form.ClientHeight(), 675);
  struct Place {
    TControl* control;
    int left, top, width, height, tabOrder;
  };
  const Place places[] = {
      {form.Button1, 712, 25, 75, 25, 0},
      {form.Button2, 712, 56, 75, 25, 1},
      {form.Button3, 712, 88, 75, 25, 2},
      {form.Memo1, 8, 27, 681, 640, 3},
  };
  for (const Place& p : places) {
    EXPECT_EQ(p.control->Left(), p.left) << p.control->Name();
    EXPECT_EQ(p.control->Top(), p.top) << p.control->Name();
    EXPECT_EQ(p.control->Width(), p.width) << p.control->Name();
    EXPECT_EQ(p.control->Height(), p.height) << p.control->Name();
    EXPECT_EQ(p.control->TabOrder(), p.tabOrder) << p.control->Name();
  }
  EXPECT_EQ(form.Label1->Left(), 8);
  EXPECT_EQ(form.Label1->Top(), 8);
  EXPECT_EQ(form.Button1->Caption(), "Open File");
  EXPECT_EQ(form.Button2->Caption(), "Fix");
  EXPECT_EQ(form.Button3->Caption(), "Save");
  EXPECT_FALSE(form.Memo1->WordWrap());

  // After the create handler: the text area empty, every button enabled,
  // the label showing where the database is, with "/" separators.
  EXPECT_EQ(form.Memo1->Lines().Count(), 0);
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(form.Label1->Caption(), Database());
  EXPECT_TRUE(dialogs_.Messages().empty());

  EXPECT_EQ(form.KORVELSession1->SessionName(), "snName");
  EXPECT_EQ(form.KORVELSession1->SessionType(), TSessionType::stLocal);
  EXPECT_EQ(form.KORVELSession1->LockRetryCount(), 15);
  EXPECT_EQ(form.KORVELSession1->LockWaitTime(), 100);
  EXPECT_EQ(form.KORVELSession1->RemoteUser(), "Admin");
  EXPECT_EQ(form.KORVELSession1->RemotePort(), 12005);
  EXPECT_EQ(form.KORVELSession1->RemoteTimeout(), 300);
  EXPECT_EQ(form.KORVELSession1->PrivateDir(), TForm1::ExecutableFolder() + "Temp");
  EXPECT_TRUE(std::filesystem::is_directory(TForm1::ExecutableFolder() + "Temp"));
  EXPECT_FALSE(form.KORVELSession1->Active());  // nothing is opened at start
  EXPECT_EQ(form.KORVELDatabase1->DatabaseName(), "dbName");
  EXPECT_FALSE(form.KORVELDatabase1->KeepTablesOpen());
  EXPECT_EQ(form.tblClaim->TableName(), "Claim");
  EXPECT_EQ(form.tblClaim->IndexFieldNames(), "Number");
  EXPECT_FALSE(form.tblClaim->Active());
}

TEST_F(MainWindow, OpenFixAndSaveGiveTheCorrectedFile) {
  const std::string in = dir_.file("remit.835");
  WriteWholeFile(in, Sample835({"GS*HP*PAYER*CLINIC*20261213*0900*7*X*005010X221A1~", "ST*835*0001~",
                                "CLP*1234*1*150*100~", "NM1*QC*1*DOE*JANE~", "REF*EA*P77~",
                                "CLP*9999*1*50*0~", "CLP*A17*1*80*80~", "CLP*17*~", "REF*EA*P17~",
                                "SE*9*0001~", "GE*1*7~", "IEA*1*000000007~"}));
  TForm1& form = OpenLocal();
  OpenFile(in);
  const std::string isa =
      "ISA*00*          *00*          *ZZ*PAYER          *ZZ*CLINIC         *261213*0900*^*00501*000000007*0*P*:~";
  // Normalised in place: the ISA segment ends with CR, the others with LF.
  const std::string normalised = ReadWholeFile(in);
  EXPECT_EQ(normalised.substr(0, isa.size() + 1), isa + "\r");
  EXPECT_EQ(normalised.substr(isa.size() + 1, 51), "GS*HP*PAYER*CLINIC*20261213*0900*7*X*005010X221A1~\n");
  ASSERT_EQ(Lines().size(), 13u);
  EXPECT_EQ(Lines()[0], isa);
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));

  const int updates = form.Memo1->WidgetUpdates();
  form.Button2->ClickAsUser();
  EXPECT_TRUE(dialogs_.Messages().empty()) << dialogs_.Messages()[0].text;
  EXPECT_EQ(form.Memo1->WidgetUpdates(), updates + 1);  // the fixed lines reach the widget at once
  const std::vector<std::string> fixed = {isa,
                                          "GS*HP*PAYER*CLINIC*20261213*0900*7*X*005010X221A1~",
                                          "ST*835*0001~",
                                          "CLP*P77*1*150*100~",
                                          "NM1*QC*1*DOE*JANE~",
                                          "REF*EA*P77~",
                                          "CLP*9999*1*50*0~",
                                          "CLP*A17*1*80*80~",
                                          "CLP*P17*~~",
                                          "REF*EA*P17~",
                                          "SE*9*0001~",
                                          "GE*1*7~",
                                          "IEA*1*000000007~"};
  EXPECT_EQ(Lines(), fixed);
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(form.tblClaim->Active());

  const std::string out = dir_.file("fixed.835");
  WriteWholeFile(out, "an older file of that name");
  dialogs_.AnswerPath(out);
  form.Button3->ClickAsUser();
  std::string expected;
  for (const std::string& line : fixed) expected += line + "\r\n";
  EXPECT_EQ(ReadWholeFile(out), expected);
  EXPECT_TRUE(dialogs_.Messages().empty());
  EXPECT_EQ(dialogs_.UnexpectedDialogs(), 0);
}

// What scripts/run.sh gives a new user: each kind of claim line once, and
// a REF*EA* segment that keeps "Save" disabled.
TEST_F(MainWindow, TheExampleShowsEveryCase) {
  const std::string folder = dir_.file("example");
  std::filesystem::create_directory(folder);
  CreateClaimTable(folder, ExampleClaims());
  WriteWholeFile(folder + "/example.835", Example835Text());
  SetUser(kDataKey, "Directory", folder);
  TForm1& form = Open();
  OpenFile(folder + "/example.835");
  form.Button2->ClickAsUser();
  const std::vector<std::string> lines = Lines();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("CLP*P1001*1*150*100**12*ABC123~"));  // found
  EXPECT_TRUE(has("CLP*Q77*1*90*60**12*ABC124~"));
  EXPECT_TRUE(has("CLP*9999*1*50*0**12*ABC125~"));  // not in the table
  EXPECT_TRUE(has("CLP*A17*1*80*80**12*ABC126~"));  // not a number
  EXPECT_TRUE(has("REF*EA*P2002~"));                // claim 1002 belongs to P1002
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(dialogs_.Messages().empty());
}

TEST_F(MainWindow, AMismatchLeavesSaveDisabledUntilARunWithout) {
  const std::string in = dir_.file("mismatch.835");
  WriteWholeFile(in, Sample835({"CLP*1234*1*150*100~", "REF*EA*P1001~"}));
  TForm1& form = OpenLocal();
  OpenFile(in);
  form.Button2->ClickAsUser();
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(Lines()[1], "CLP*P77*1*150*100~");
  form.Button3->ClickAsUser();  // disabled: no dialog
  EXPECT_TRUE(dialogs_.Requests().size() == 1u);

  // The user mends the REF*EA* line in the text area and runs "Fix" again.
  form.Memo1->TypeText(Lines()[0] + "\n" + Lines()[1] + "\nREF*EA*P77~\n");
  form.Button2->ClickAsUser();
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

TEST_F(MainWindow, CancelledDialogsChangeNothingAndAMissingFileIsReported) {
  TForm1& form = OpenLocal();
  form.Memo1->Lines().Add("kept");
  dialogs_.AnswerCancel();
  form.Button1->ClickAsUser();
  dialogs_.AnswerCancel();
  form.Button3->ClickAsUser();
  EXPECT_EQ(Lines(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(dialogs_.Messages().empty());

  OpenFile(dir_.file("nothing here.835"));
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_EQ(dialogs_.Messages()[0].kind, TMessageBoxKind::mbError);
  EXPECT_NE(dialogs_.Messages()[0].text.find("Cannot open file"), std::string::npos);
  EXPECT_EQ(Lines(), std::vector<std::string>{"kept"});
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nothing here.835")));
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

// A file the user keeps read-only opens as it stands: nothing is said, the
// file keeps every byte and its mode, and "Fix" and "Save" work on it.
TEST_F(MainWindow, AReadOnlyFileOpensUnnormalisedAndStaysAsItIs) {
  const std::string in = dir_.file("kept.835");
  const std::string bytes = Sample835({"ST*835*0001~", "CLP*1234*1*150*100~", "REF*EA*P77~"});
  WriteWholeFile(in, bytes);
  ASSERT_EQ(::chmod(in.c_str(), 0444), 0);
  TForm1& form = OpenLocal();
  OpenFile(in);
  EXPECT_TRUE(dialogs_.Messages().empty()) << dialogs_.Messages()[0].text;
  ASSERT_EQ(Lines().size(), 4u);
  EXPECT_EQ(Lines()[2], "CLP*1234*1*150*100~");
  EXPECT_EQ(ReadWholeFile(in), bytes);
  struct stat info;
  ASSERT_EQ(::stat(in.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);

  form.Button2->ClickAsUser();
  EXPECT_EQ(Lines()[2], "CLP*P77*1*150*100~");
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
  const std::string out = dir_.file("fixed.835");
  dialogs_.AnswerPath(out);
  form.Button3->ClickAsUser();
  EXPECT_TRUE(dialogs_.Messages().empty());
  EXPECT_NE(ReadWholeFile(out).find("CLP*P77*1*150*100~\r\n"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(in), bytes);
}

TEST_F(MainWindow, FixOnAnEmptyTextAreaOpensNoTable) {
  TForm1& form = OpenLocal();
  form.Button2->ClickAsUser();
  EXPECT_FALSE(form.tblClaim->Active());
  EXPECT_FALSE(form.KORVELSession1->Active());
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(dialogs_.Messages().empty());
}

TEST_F(MainWindow, AMissingTableIsReportedAndTheButtonsComeBack) {
  SetUser(kDataKey, "ConnectType", "Local");
  SetUser(kDataKey, "Directory", dir_.path());  // no Claim table here
  TForm1& form = Open();
  form.Memo1->Lines().Add("CLP*1234*1*150*100~");
  form.Button2->ClickAsUser();
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_EQ(dialogs_.Messages()[0].kind, TMessageBoxKind::mbError);
  EXPECT_EQ(Lines(), std::vector<std::string>{"CLP*1234*1*150*100~"});
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

// The engine holds the folder in its own form; the user reads it with "/".
TEST_F(MainWindow, AFolderThatDoesNotExistIsNamedWithSlashes) {
  const std::string missing = dir_.file("nosuchdir");
  SetUser(kDataKey, "Directory", missing);
  TForm1& form = Open();
  EXPECT_EQ(form.Label1->Caption(), missing);
  form.Memo1->Lines().Add("CLP*1234*1*150*100~");
  form.Button2->ClickAsUser();
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  const std::string& text = dialogs_.Messages()[0].text;
  EXPECT_EQ(text, "KORVEL Engine Error # 11010 Table or backup file '" + missing + "/Claim.dat' does not exist");
  EXPECT_EQ(text.find('\\'), std::string::npos);
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

TEST_F(MainWindow, RemoteShowsTheEnginesErrorAndRestoresTheButtons) {
  SetUser(kDataKey, "ConnectType", "Remote");
  SetMachine("software\\Orvanta", "Server IP", "127.0.0.1");
  SetUser(kDataKey, "RemoteDatabase", "Claims");
  SetUser("software\\Orvanta\\server", "Port", "1");
  TForm1& form = Open();
  EXPECT_EQ(form.Label1->Caption(), "127.0.0.1 -:- Claims");
  EXPECT_EQ(form.KORVELSession1->SessionType(), TSessionType::stRemote);
  EXPECT_EQ(form.KORVELSession1->RemotePort(), 1);

  form.Memo1->Lines().Add("CLP*1234*1*150*100~");
  form.Button2->ClickAsUser();
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_EQ(dialogs_.Messages()[0].kind, TMessageBoxKind::mbError);
  // Nothing listens on the loopback port: the session says it cannot
  // connect, naming the server.
  EXPECT_EQ(dialogs_.Messages()[0].text,
            "KORVEL Engine Error # 11280 A connection to the database server at '127.0.0.1' cannot be established");
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"CLP*1234*1*150*100~"});
}

// The server as its own process on a loopback port of the system's
// choosing, serving the folder `directory` as the database `name` to its
// default administrator (the user and password the window logs in with).
class ServerProcess {
 public:
  ServerProcess(const TempDir& dir, const std::string& name, const std::string& directory) {
    const std::string config = dir.file("server.scf");
    const std::string add = testing::HelperProgram(KORVEL_SERVER_ADD_DATABASE) + " '" + config +
                            "' '" + name + "' '" + directory + "'";
    if (std::system(add.c_str()) != 0) throw std::runtime_error("cannot configure the server");
    const std::string data = dir.file("server");
    std::filesystem::create_directory(data);
    process_ = std::make_unique<LineProcess>(
        std::vector<std::string>{testing::HelperProgram(KORVEL_SERVER_BINARY), "--data", data,
                                 "--config", config, "--port", "0", "--admin-port", "0",
                                 "--address", "127.0.0.1", "--admin-address", "127.0.0.1"},
        "", std::chrono::seconds(30));
    const std::string line = process_->ReadLine();
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the server said " + line);
    port_ = std::stoi(line.substr(5));
  }
  // Stopped as its users stop it, so it frees its sessions and their
  // result directories.
  ~ServerProcess() { (void)process_->Stop(); }
  int Port() const { return port_; }

 private:
  std::unique_ptr<LineProcess> process_;
  int port_ = 0;
};

// Claims numbered 1..n, some with identifiers "Fix" may not use, and an 835
// file whose claim lines ask for them in random order, with repeats, claims
// the table lacks, numbers that are not numbers, and REF*EA* segments that
// agree with the claim before them.
struct TFixInput {
  std::vector<TExampleClaim> claims;
  std::string text;
};

TFixInput RandomFixInput(std::uint32_t seed, int claimCount, int lineCount) {
  std::mt19937 random(seed);
  TFixInput input;
  for (int n = 1; n <= claimCount; ++n) {
    std::string patient = "P" + std::to_string(n * 7 + 3);
    if (n % 23 == 0) patient = "X*" + std::to_string(n);  // not usable: stays as it is
    input.claims.push_back({n * 3, patient});
  }
  std::vector<std::string> body = {"ST*835*0001~"};
  for (int i = 0; i < lineCount; ++i) {
    const int pick = static_cast<int>(random() % 20);
    const int number = static_cast<int>(random() % static_cast<unsigned>(claimCount * 3 + 10));
    if (pick == 0) {
      body.push_back("CLP*A" + std::to_string(number) + "*1*80*80~");
      continue;
    }
    body.push_back("CLP*" + std::to_string(number) + "*1*" + std::to_string(i) + "*0**12*C" + std::to_string(i) + "~");
    body.push_back("NM1*QC*1*DOE*JANE~");
    const auto claim = std::find_if(input.claims.begin(), input.claims.end(),
                                    [&](const TExampleClaim& c) { return c.number == number; });
    if (claim != input.claims.end() && claim->patientId[0] == 'P' && random() % 2 == 0) {
      body.push_back("REF*EA*" + claim->patientId + "~");
    }
  }
  body.push_back("SE*9*0001~");
  input.text = Sample835(body);
  return input;
}

// "Fix" through a server gives the file a local "Fix" gives: the same
// database, once as a folder and once served by a server process. A second
// run on the open table, with a mismatch, leaves "Save" disabled on both.
TEST_F(MainWindow, FixThroughAServerSavesWhatALocalFixSaves) {
  const TFixInput input = RandomFixInput(44, 400, 600);
  CreateClaimTable(Database(), input.claims);
  auto fixAndSave = [&](const std::string& name) {
    const std::string in = dir_.file(name + ".835");
    WriteWholeFile(in, input.text);
    OpenFile(in);
    form_->Button2->ClickAsUser();
    EXPECT_TRUE(dialogs_.Messages().empty()) << dialogs_.Messages()[0].text;
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(form_->tblClaim->Active());
    const std::string out = dir_.file(name + ".fixed");
    dialogs_.AnswerPath(out);
    form_->Button3->ClickAsUser();
    EXPECT_EQ(dialogs_.UnexpectedDialogs(), 0);
    std::string saved = ReadWholeFile(out);

    form_->Memo1->TypeText(Lines()[0] + "\nCLP*3*1*150*100~\nREF*EA*P17~\nCLP*1200*1*1~\nCLP*6*2~\n");
    form_->Button2->ClickAsUser();
    EXPECT_TRUE(dialogs_.Messages().empty()) << dialogs_.Messages()[0].text;
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, false}));
    for (const std::string& line : Lines()) saved += "|" + line;
    return saved;
  };

  OpenLocal();
  const std::string local = fixAndSave("local");
  application_.reset();
  EndProgram();

  ServerProcess server(dir_, "Claims", Database());
  SetUser(kDataKey, "ConnectType", "Remote");
  SetMachine("software\\Orvanta", "Server IP", "127.0.0.1");
  SetUser(kDataKey, "RemoteDatabase", "Claims");
  SetUser("software\\Orvanta\\server", "Port", std::to_string(server.Port()));
  TForm1& form = Open();
  EXPECT_EQ(form.Label1->Caption(), "127.0.0.1 -:- Claims");
  const std::string remote = fixAndSave("remote");
  EXPECT_TRUE(form.KORVELSession1->Active());
  EXPECT_EQ(remote, local);
  // The runs changed claim lines: the comparison is not of two untouched files.
  EXPECT_NE(local.substr(0, input.text.size()), input.text);
  EXPECT_NE(local.find("|CLP*P10*1*150*100~|REF*EA*P17~|CLP*P2803*1*1~|CLP*P17*2~"), std::string::npos);
  // The window goes before the server it is connected to.
  application_.reset();
}

TEST_F(MainWindow, ConnectTypeSpelledOtherwiseIsLocal) {
  SetUser(kDataKey, "ConnectType", "remote");
  SetUser(kDataKey, "Directory", Database());
  TForm1& form = Open();
  EXPECT_EQ(form.KORVELSession1->SessionType(), TSessionType::stLocal);
  EXPECT_EQ(form.Label1->Caption(), Database());
}

TEST_F(MainWindow, ABadPortIsShownAndTheWindowStillOpens) {
  SetUser("software\\Orvanta\\server", "Port", "abc");
  SetUser(kDataKey, "Directory", Database());
  TForm1& form = Open();
  ASSERT_EQ(dialogs_.Messages().size(), 1u);
  EXPECT_EQ(dialogs_.Messages()[0].kind, TMessageBoxKind::mbError);
  EXPECT_NE(dialogs_.Messages()[0].text.find("abc"), std::string::npos) << dialogs_.Messages()[0].text;
  // The create handler stopped at the port: the later steps were not done.
  EXPECT_EQ(form.Label1->Caption(), "Label1");
  EXPECT_EQ(form.Memo1->Lines().Count(), 0);
  EXPECT_TRUE(form.Visible());
  EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

// The user's store cannot be read: its message box, and the window opens
// with the machine's settings. Root reads every file, so the window runs in
// a child process as "nobody".
TEST_F(MainWindow, AnUnreadableStoreShowsItsMessageAndTheWindowOpens) {
  SetUser(kDataKey, "Directory", "/from/the/user");
  SetMachine(kDataKey, "Directory", Database());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("machine.reg").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.file("user.reg").c_str(), 0), 0);
  std::filesystem::create_directories(TForm1::ExecutableFolder() + "Temp");
  auto body = [&]() -> int {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 100;
    TForm1& form = Open();
    int bits = 0;
    if (!dialogs_.Messages().empty() && dialogs_.Messages()[0].text == "Permission to registry denied (002)") bits |= 1;
    if (!dialogs_.Messages().empty() && dialogs_.Messages()[0].kind == TMessageBoxKind::mbInformation) bits |= 2;
    if (form.Label1->Caption() == Database()) bits |= 4;
    if (form.Visible()) bits |= 8;
    return bits;
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15);
  ASSERT_EQ(::chmod(dir_.file("user.reg").c_str(), 0600), 0);
}

// Under a real X server (xvfb-run, KORVEL_GUI_TEST_PLATFORM=xcb), with
// KORVEL_SCREENSHOT naming a PNG file: the welcome window, as a picture.
TEST_F(MainWindow, WelcomeScreenshot) {
  const char* path = std::getenv("KORVEL_SCREENSHOT");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "KORVEL_SCREENSHOT names no file";
  SetUser(kDataKey, "Directory", "/srv/claims/data");
  TForm1& form = Open();
  application_->ProcessMessages();
  ASSERT_TRUE(form.SaveImage(path));
}

}  // namespace
}  // namespace korvel
