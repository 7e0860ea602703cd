#pragma once

// The visual controls a form holds: a control is a framework component
// (owned, usually, by its form) with a Qt widget placed on its parent form.
// Qt types stay behind forward declarations: only gui/ sees Qt headers.

#include <functional>
#include <string>

#include "framework/component.h"

class QWidget;
class QLabel;
class QPushButton;

namespace korvel {

class TForm;

using TNotifyEvent = std::function<void(TComponent* sender)>;

class TControl : public TComponent {
 public:
  ~TControl() override;

  TForm* Parent() const { return parent_; }
  // Puts the control's widget on `parent` (nullptr: off any form).
  void SetParent(TForm* parent);

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int left, int top, int width, int height);
  void SetPosition(int left, int top);

  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);

  // Position in the parent's tab sequence; -1 for a control that takes no
  // keyboard focus (a label).
  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int tabOrder);

  QWidget* Widget() const { return widget_; }

 protected:
  TControl(TComponent* owner, QWidget* widget, bool tabStop);

 private:
  friend class TForm;
  QWidget* widget_;
  TForm* parent_ = nullptr;
  bool visible_ = true;
  int tabOrder_;
};

// A caption that sizes itself to its text.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

 private:
  QLabel* label_;
  std::string caption_;
};

class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // Runs OnClick (as a handler: errors shown, edits flushed once).
  void Click();
  // A user's click through Qt: does nothing while the button is disabled.
  void ClickAsUser();

  TNotifyEvent OnClick;

 private:
  QPushButton* button_;
  std::string caption_;
};

}  // namespace korvel
