/*
 * Routes registry messages to the GUI before creating the main form, because the form's create
 * handler already reads settings.
 */
#include "app/program.h"

#include "app/registry_settings.h"
#include "gui/dialogs.h"

namespace korvel {

TForm1* StartProgram(TApplication& application) {
  SetRegistryMessageHandler([](const std::string& message) { ShowMessage(message); });
  application.Initialize();
  return application.CreateForm<TForm1>();
}

void EndProgram() { SetRegistryMessageHandler(nullptr); }

}  // namespace korvel
