#pragma once

// TForm1: the utility's one window. "Open File" normalises an 835 file in
// place and shows it one segment per line (a file it may not rewrite is
// shown as it stands); "Fix" puts each claim's patient
// identifier from the table "Claim" into its claim payment segment and
// leaves "Save" disabled when a later REF*EA* segment disagrees; "Save"
// writes the lines, each ended by CR LF, in place of the chosen file.
//
// The window's stored design is set in the constructor; FormCreate reads
// the settings and runs when the application creates the window.

#include <string>

#include "gui/controls.h"
#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/memo.h"

namespace korvel {

class TKORVELDatabase;
class TKORVELSession;
class TKORVELTable;

class TForm1 : public TForm {
 public:
  explicit TForm1(TComponent* owner);
  ~TForm1() override;

  void FormCreate(TComponent* sender);
  void Button1Click(TComponent* sender);
  void Button2Click(TComponent* sender);
  void Button3Click(TComponent* sender);

  // The executable's folder with its trailing separator: "Temp" goes there.
  static std::string ExecutableFolder();

  // The window's components, as the stored design names them.
  TLabel* Label1;
  TButton* Button1;
  TButton* Button2;
  TButton* Button3;
  TMemo* Memo1;
  TKORVELSession* KORVELSession1;
  TKORVELDatabase* KORVELDatabase1;
  TKORVELTable* tblClaim;
  TOpenTextFileDialog* OpenTextFileDialog1;
  TSaveDialog* SaveDialog1;
};

}  // namespace korvel
