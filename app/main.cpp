// The utility's program entry: starts the component layer (the global
// engine and its default session), runs the application with its one
// window until the window closes, then shuts the component layer down,
// which closes every session. It reads no command-line arguments.

#include <cstdio>
#include <exception>

#include "app/program.h"
#include "components/component_globals.h"
#include "gui/application.h"

int main() {
  int status = 0;
  korvel::StartupComponents();
  try {
    korvel::TApplication application;
    korvel::StartProgram(application);
    application.Run();
    korvel::EndProgram();
  } catch (const std::exception& e) {
    korvel::EndProgram();
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  korvel::ShutdownComponents();
  return status;
}
