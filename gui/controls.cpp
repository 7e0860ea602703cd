/*
 * Each control pairs a framework component with one Qt widget that it creates and deletes itself.
 * SetParent is the single way on or off a form: it updates the form's list through RemoveControl
 * and AddControl, which also move the widget and rebuild the tab chain. Clicks travel from Qt's
 * signal into Click and from there through RunHandler to OnClick.
 */
#include "gui/controls.h"

#include <QLabel>
#include <QPushButton>

#include "gui/display_text.h"
#include "gui/form.h"
#include "gui/handler_scope.h"

namespace korvel {

TControl::TControl(TComponent* owner, QWidget* widget, bool tabStop)
    : TComponent(owner), widget_(widget), tabOrder_(tabStop ? 0 : -1) {
  widget_->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::NoFocus);
}

TControl::~TControl() {
  // Leaves the form first, so that neither its list nor its window still refers to the widget
  // deleted next.
  SetParent(nullptr);
  delete widget_;
}

void TControl::SetParent(TForm* parent) {
  if (parent == parent_) return;
  if (parent_ != nullptr) parent_->RemoveControl(this);
  // AddControl relies on this assignment; it does not set the parent itself.
  parent_ = parent;
  if (parent_ != nullptr) {
    parent_->AddControl(this);
  } else {
    widget_->setParent(nullptr);
  }
}

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

void TControl::SetBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, width, height);
}

void TControl::SetPosition(int left, int top) { widget_->move(left, top); }

bool TControl::Enabled() const { return widget_->isEnabled(); }
void TControl::SetEnabled(bool enabled) { widget_->setEnabled(enabled); }

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  // A widget off any form would show as a window of its own.
  if (parent_ != nullptr) widget_->setVisible(visible);
}

void TControl::SetTabOrder(int tabOrder) {
  if (tabOrder_ < 0) return;
  // Clamped because -1 marks a control without focus: asking for -3 gives a button 0, while a
  // label never gets this far.
  tabOrder_ = tabOrder < 0 ? 0 : tabOrder;
  if (parent_ != nullptr) parent_->UpdateTabChain();
}

TLabel::TLabel(TComponent* owner) : TControl(owner, new QLabel, false) {
  label_ = static_cast<QLabel*>(Widget());
  // Without this, Qt would guess the format and could render a caption such as <b>x</b> as markup.
  label_->setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  label_->setText(ToDisplayText(caption));
  label_->adjustSize();
}

TButton::TButton(TComponent* owner) : TControl(owner, new QPushButton, true) {
  button_ = static_cast<QPushButton*>(Widget());
  QObject::connect(button_, &QPushButton::clicked, [this] { Click(); });
}

void TButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  button_->setText(ToDisplayText(caption));
}

void TButton::Click() {
  RunHandler([this] {
    if (OnClick) OnClick(this);
  });
}

// An enabled button emits clicked, which the constructor's connection turns into Click.
void TButton::ClickAsUser() { button_->click(); }

}  // namespace korvel
