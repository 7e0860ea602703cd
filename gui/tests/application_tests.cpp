/*
 * Checks what becomes of an exception that leaves a handler: it ends as one error box, or as
 * nothing for an abort, and the program goes on. The same is tried through a bare handler, a
 * button click, a form's create handler and the framework's own hook. Scripted dialogs stand in
 * for the real boxes and record them, so they must be alive while the errors are raised.
 */
#include "gui/application.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <stdexcept>

#include "framework/db_errors.h"
#include "gui/controls.h"
#include "gui/dialogs.h"
#include "gui/form.h"
#include "gui/handler_scope.h"

namespace korvel {
namespace {

// The constructor only installs the handler. The handler changes the caption before it throws, so
// a test can see that it ran and that its work up to the throw was kept.
struct ThrowingForm : TForm {
  explicit ThrowingForm(TComponent* owner) : TForm(owner) {
    SetCaption("Throwing");
    OnCreate = [this](TComponent*) {
      SetCaption("half made");
      throw std::runtime_error("Port is not a valid integer value");
    };
  }
};

struct PlainForm : TForm {
  explicit PlainForm(TComponent* owner) : TForm(owner) {
    OnCreate = [this](TComponent*) { SetCaption("created"); };
  }
};

TEST(Application, EscapingErrorsAreShownAndAbortIsSilent) {
  struct Case {
    const char* what;
    std::function<void()> handler;
    std::vector<std::string> shown;  // error boxes
  };
  const std::vector<Case> cases = {
      {"runtime error", [] { throw std::runtime_error("it broke"); }, {"it broke"}},
      {"database error", [] { throw EDatabaseError("Record not found"); }, {"Record not found"}},
      {"abort", [] { Abort(); }, {}},
      {"not a std::exception", [] { throw 42; }, {"An unknown exception occurred"}},
      {"nothing", [] {}, {}},
      {"nested: the inner one is reported, the outer goes on",
       [] {
         // The inner RunHandler shows its error and returns normally, which is why the second
         // throw is reached and "inner" is recorded first.
         RunHandler([] { throw std::logic_error("inner"); });
         throw std::runtime_error("outer");
       },
       {"inner", "outer"}},
  };
  TApplication app;
  for (const Case& c : cases) {
    // Fresh for each case, so boxes of an earlier case cannot count for this one.
    TScriptedDialogs dialogs;
    EXPECT_NO_THROW(RunHandler(c.handler)) << c.what;
    std::vector<std::string> shown;
    for (const TShownMessage& m : dialogs.Messages()) {
      EXPECT_EQ(m.kind, TMessageBoxKind::mbError) << c.what;
      shown.push_back(m.text);
    }
    EXPECT_EQ(shown, c.shown) << c.what;
    CheckHandlerScopeInvariants();
  }
}

TEST(Application, AClickThatFailsIsShownAndTheButtonStillWorks) {
  TApplication app;
  TScriptedDialogs dialogs;
  auto* form = app.CreateForm<PlainForm>();
  auto* button = new TButton(form);
  button->SetParent(form);
  int clicks = 0;
  button->OnClick = [&](TComponent* sender) {
    EXPECT_EQ(sender, button);
    ++clicks;
    // The click is counted before the throw, so the failed first click and the good second one add
    // up to 2.
    if (clicks == 1) throw std::runtime_error("first click fails");
  };
  button->ClickAsUser();  // through Qt's clicked signal
  button->ClickAsUser();
  EXPECT_EQ(clicks, 2);
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0].text, "first click fails");

  button->SetEnabled(false);
  button->ClickAsUser();
  EXPECT_EQ(clicks, 2);  // a disabled button takes no click
  button->Click();       // the program may still call it
  EXPECT_EQ(clicks, 3);
}

TEST(Application, ACreateHandlerThatFailsIsShownAndTheFormStays) {
  TApplication app;
  TScriptedDialogs dialogs;
  auto* form = app.CreateForm<ThrowingForm>();
  ASSERT_EQ(app.MainForm(), form);
  EXPECT_EQ(form->Caption(), "half made");
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0].text, "Port is not a valid integer value");
  auto* second = app.CreateForm<PlainForm>();
  // The first form created stays the main form, though its create handler failed.
  EXPECT_EQ(app.MainForm(), form);
  EXPECT_EQ(second->Caption(), "created");
  delete form;
  // Deleting the main form must clear the application's pointer to it, or it would dangle.
  EXPECT_EQ(app.MainForm(), nullptr);
}

TEST(Application, TheFrameworkSendsItsErrorsToTheApplication) {
  // Declared outside the block to outlive the application, so that the last check can show that no
  // box was added without one.
  TScriptedDialogs dialogs;
  {
    TApplication app;
    HandleApplicationException(std::make_exception_ptr(std::runtime_error("from a data set")));
    HandleApplicationException(std::make_exception_ptr(EAbort()));
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_EQ(dialogs.Messages()[0].text, "from a data set");
    // One application at a time: a second is refused while the first lives.
    EXPECT_THROW(TApplication second, std::logic_error);
  }
  // Without an application the framework's default takes them again.
  HandleApplicationException(std::make_exception_ptr(std::runtime_error("to stderr")));
  EXPECT_EQ(dialogs.Messages().size(), 1u);
}

}  // namespace
}  // namespace korvel
