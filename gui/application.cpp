/*
 * Ties one Qt application to the framework's component tree. Constructing the object starts Qt
 * unless an instance exists, publishes the global pointer and installs the exception handler;
 * destruction undoes this in reverse, after the owned components are gone. Run blocks in Qt's
 * event loop, and exceptions that escape handlers come back through HandleException.
 */
#include "gui/application.h"

#include <unistd.h>

#include <QApplication>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "framework/db_errors.h"
#include "gui/dialogs.h"

namespace korvel {

TApplication* Application = nullptr;

namespace {

// QApplication keeps references to argc and argv for its whole life.
int qtArgc = 1;
// readlink adds no terminator, so the extra byte leaves room for one after a path of PATH_MAX
// bytes. If it fails, the initial name stays.
char qtProgram[PATH_MAX + 1] = "korvel";
char* qtArgv[] = {qtProgram, nullptr};

QApplication* StartQt() {
  const ssize_t length = ::readlink("/proc/self/exe", qtProgram, PATH_MAX);
  if (length > 0) qtProgram[length] = '\0';
  qtArgc = 1;
  return new QApplication(qtArgc, qtArgv);
}

QApplication* testQt = nullptr;

}  // namespace

TApplication::TApplication() : TComponent(nullptr) {
  // Throws before any global is touched, so the first object stays in charge.
  if (Application != nullptr) throw std::logic_error("An application object already exists");
  if (QApplication::instance() == nullptr) ownQt_ = StartQt();
  Application = this;
  SetApplicationExceptionHandler([this](std::exception_ptr error) { HandleException(error); });
  SetTitle(QApplication::applicationName().toStdString());
}

TApplication::~TApplication() {
  Destroying();
  // Owned forms delete their widgets here, which has to happen while the QApplication still
  // exists.
  DestroyComponents();
  SetApplicationExceptionHandler(nullptr);
  Application = nullptr;
  delete ownQt_;
}

// The title heads the message boxes. It is not Qt's display name, which the
// window system would add to every window's caption.
void TApplication::SetTitle(const std::string& title) { title_ = title; }

void TApplication::Run() {
  if (mainForm_ == nullptr) return;
  mainForm_->Show();
  QApplication::setQuitOnLastWindowClosed(true);
  QApplication::exec();
}

void TApplication::Terminate() { QApplication::quit(); }

void TApplication::ProcessMessages() { QApplication::processEvents(); }

void TApplication::HandleException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    ShowErrorMessage(e.what());
  } catch (...) {
    ShowErrorMessage("An unknown exception occurred");
  }
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Keeps Run from showing a main form that has been destroyed.
  if (operation == TOperation::opRemove && component == mainForm_) mainForm_ = nullptr;
}

// Qt picks its platform while the QApplication is constructed, so the variable is set first,
// replacing any value it had. An unset or empty override gives offscreen.
void StartOffscreenGui() {
  if (testQt != nullptr || QApplication::instance() != nullptr) return;
  const char* platform = std::getenv("KORVEL_GUI_TEST_PLATFORM");
  ::setenv("QT_QPA_PLATFORM", platform != nullptr && *platform != '\0' ? platform : "offscreen", 1);
  testQt = StartQt();
}

void StopOffscreenGui() {
  delete testQt;
  testQt = nullptr;
}

}  // namespace korvel
