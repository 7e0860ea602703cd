#pragma once

// TApplication: the program's message loop and its forms. It owns the Qt
// application object (or uses the one a test started), owns the forms it
// creates, and is the application exception handler: an exception that
// escapes a handler is shown in an error message box, an EAbort silently
// dropped; Qt never sees one.

#include <exception>
#include <string>

#include "framework/component.h"
#include "gui/form.h"

class QApplication;

namespace korvel {

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  void Initialize() {}

  // Creates a form owned by the application and runs its create handler;
  // the first form created is the main form.
  template <class TFormClass>
  TFormClass* CreateForm() {
    auto* form = new TFormClass(this);
    if (mainForm_ == nullptr) mainForm_ = form;
    form->DoCreate();
    return form;
  }

  TForm* MainForm() const { return mainForm_; }
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);

  // Shows the main form and runs the message loop until it closes.
  void Run();
  // Ends the message loop.
  void Terminate();
  // Handles the events waiting now.
  void ProcessMessages();

  // What happens to an exception that escaped a handler.
  void HandleException(std::exception_ptr error);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  QApplication* ownQt_ = nullptr;
  TForm* mainForm_ = nullptr;
  std::string title_;
};

// The one application object while it lives.
extern TApplication* Application;

// For test programs: starts the Qt application on the offscreen platform
// (or the one KORVEL_GUI_TEST_PLATFORM names) and ends it.
void StartOffscreenGui();
void StopOffscreenGui();

}  // namespace korvel
