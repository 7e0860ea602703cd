/*
 * Checks forms against the Qt widgets beneath them: captions and places must arrive in the
 * widgets, tab order must become Qt's focus chain, and destroying a form must spare the controls
 * that another component owns. Owner and parent are separate here: the constructor argument
 * decides who destroys a control, SetParent where it is shown.
 */
#include "gui/form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "gui/application.h"
#include "gui/memo.h"

namespace korvel {
namespace {

TEST(Form, CaptionSizeAndControlPlaces) {
  TApplication app;
  TForm form(&app);
  form.SetCaption("Window \x80");
  form.SetClientSize(808, 675);
  auto* label = new TLabel(&form);
  label->SetParent(&form);
  label->SetPosition(8, 8);
  label->SetCaption("/data/claims");
  auto* button = new TButton(&form);
  button->SetParent(&form);
  button->SetBounds(712, 25, 75, 25);
  button->SetCaption("Open File");
  form.Show();
  // Lets Qt deliver the events that showing the window caused before sizes and visibility are
  // read.
  QApplication::processEvents();

  // The caption's byte 0x80 is the euro sign in Windows-1252, written here as its three UTF-8
  // bytes.
  EXPECT_EQ(form.Window()->windowTitle(), QString::fromUtf8("Window \xE2\x82\xAC"));
  EXPECT_EQ(form.ClientWidth(), 808);
  EXPECT_EQ(form.ClientHeight(), 675);
  EXPECT_EQ(button->Left(), 712);
  EXPECT_EQ(button->Top(), 25);
  EXPECT_EQ(button->Width(), 75);
  EXPECT_EQ(button->Height(), 25);
  EXPECT_EQ(static_cast<QPushButton*>(button->Widget())->text(), QString("Open File"));
  EXPECT_EQ(static_cast<QLabel*>(label->Widget())->text(), QString("/data/claims"));
  EXPECT_EQ(label->Left(), 8);
  EXPECT_TRUE(button->Widget()->isVisible());
  EXPECT_EQ(button->Widget()->parentWidget(), form.Window());
  form.CheckInvariants();
}

TEST(Form, TabOrderDecidesTheFocusChain) {
  TApplication app;
  TForm form(&app);
  std::vector<TControl*> placed;
  // Placed in one order, numbered in another; the label takes no focus.
  auto* memo = new TMemo(&form);
  auto* label = new TLabel(&form);
  auto* second = new TButton(&form);
  auto* first = new TButton(&form);
  for (TControl* c : std::vector<TControl*>{memo, label, second, first}) c->SetParent(&form);
  first->SetTabOrder(0);
  second->SetTabOrder(1);
  memo->SetTabOrder(2);
  label->SetTabOrder(5);
  // A label ignores the number 5 it was given and keeps -1, since it cannot take the focus.
  EXPECT_EQ(label->TabOrder(), -1);
  // The chain also passes through inner widgets (the memo's scroll bars):
  // only the controls' own widgets count.
  std::vector<QWidget*> order;
  QWidget* at = first->Widget();
  // Qt's focus chain is a ring, so the walk ends when it is back at the first button; the limit of
  // ten stops a walk that keeps meeting controls without getting there.
  do {
    for (TControl* c : std::vector<TControl*>{memo, second, first}) {
      if (c->Widget() == at) order.push_back(at);
    }
    at = at->nextInFocusChain();
  } while (at != first->Widget() && order.size() < 10);
  EXPECT_EQ(order, (std::vector<QWidget*>{first->Widget(), second->Widget(), memo->Widget()}));
  EXPECT_EQ(label->Widget()->focusPolicy(), Qt::NoFocus);
}

TEST(Form, ControlsOwnedElsewhereOutliveTheForm) {
  TApplication app;
  TComponent keeper(nullptr);
  // The keeper owns the button; the form below merely shows it.
  auto* button = new TButton(&keeper);
  {
    TForm form(&app);
    auto* owned = new TLabel(&form);
    owned->SetParent(&form);
    button->SetParent(&form);
    form.CheckInvariants();
  }
  EXPECT_EQ(button->Parent(), nullptr);
  // Qt deletes child widgets with their parent, so the button's widget has to be detached before
  // the form's window goes.
  EXPECT_EQ(button->Widget()->parentWidget(), nullptr);
  // Would touch a freed widget if the form had taken the button's with it.
  button->SetCaption("still here");
}

}  // namespace
}  // namespace korvel
