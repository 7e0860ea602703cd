#pragma once

// The program's start and end around the message loop, apart from main()
// so that the tests start the window exactly as the program does.

#include "app/main_form.h"
#include "gui/application.h"

namespace korvel {

// Sends the registry readers' message box to the GUI's ShowMessage and
// creates the main window (its create handler runs).
TForm1* StartProgram(TApplication& application);
// Takes the registry readers' messages back from the GUI.
void EndProgram();

}  // namespace korvel
