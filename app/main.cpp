// The utility's program entry: starts the component layer (the global
// engine and its default session), runs the application with its one
// window until the window closes, then shuts the component layer down,
// which closes every session. It reads no command-line arguments.

#include <cstdio>
#include <exception>

#include "app/main_form.h"
#include "app/registry_settings.h"
#include "components/component_globals.h"
#include "gui/application.h"
#include "gui/dialogs.h"

int main() {
  int status = 0;
  korvel::StartupComponents();
  try {
    korvel::TApplication application;
    korvel::SetRegistryMessageHandler([](const std::string& message) { korvel::ShowMessage(message); });
    application.Initialize();
    application.CreateForm<korvel::TForm1>();
    application.Run();
    korvel::SetRegistryMessageHandler(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  korvel::ShutdownComponents();
  return status;
}
