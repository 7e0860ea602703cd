/*
 * A form keeps two structures in step: its list of controls and the Qt window that parents their
 * widgets. TControl::SetParent drives AddControl and RemoveControl, and each change rebuilds the
 * tab chain. The form owns the window but not the listed controls as such; those are destroyed
 * here only if they are also its components.
 */
#include "gui/form.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <stdexcept>

#include "gui/display_text.h"
#include "gui/handler_scope.h"

namespace korvel {

TForm::TForm(TComponent* owner) : TComponent(owner), window_(new QWidget) {}

TForm::~TForm() {
  // The controls go first, while the window still holds their widgets; a
  // control owned elsewhere only leaves the window.
  Destroying();
  // Each owned control's destructor calls back into RemoveControl, so the list and the window must
  // still be intact.
  DestroyComponents();
  while (!controls_.empty()) controls_.back()->SetParent(nullptr);
  // Qt deletes a window's child widgets with it, so a control still attached would have its widget
  // deleted twice.
  delete window_;
}

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  window_->setWindowTitle(ToDisplayText(caption));
}

int TForm::ClientWidth() const { return window_->width(); }
int TForm::ClientHeight() const { return window_->height(); }

void TForm::SetClientSize(int width, int height) { window_->resize(width, height); }

void TForm::SetFont(const std::string& family, int pixelHeight) {
  QFont font(QString::fromStdString(family));
  font.setPixelSize(pixelHeight);
  window_->setFont(font);
}

void TForm::Show() {
  window_->show();
  // The offscreen platform has no stacking to change (and says so).
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) window_->raise();
}

// Closing only hides the window, since delete-on-close is not set; window_ stays valid and Show
// can open it again.
void TForm::Close() { window_->close(); }

bool TForm::Visible() const { return window_->isVisible(); }

void TForm::DoCreate() {
  RunHandler([this] {
    if (OnCreate) OnCreate(this);
  });
}

// Works without the window being on screen. False means the image could not be written, for
// example because of an unknown extension.
bool TForm::SaveImage(const std::string& path) const {
  return window_->grab().save(QFile::decodeName(QByteArray::fromStdString(path)));
}

void TForm::AddControl(TControl* control) {
  controls_.push_back(control);
  control->widget_->setParent(window_);
  // Qt hides a widget when its parent changes, so the control's own flag is applied again.
  control->widget_->setVisible(control->visible_);
  UpdateTabChain();
}

void TForm::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  control->widget_->setParent(nullptr);
  // Cleared here as well because the form's code may test the parent before SetParent assigns it.
  control->parent_ = nullptr;
  UpdateTabChain();
}

// Controls with a negative order are left out. With A at 1, then B and C at 0, the chain is B, C,
// A.
void TForm::UpdateTabChain() {
  std::vector<TControl*> chain;
  for (TControl* control : controls_) {
    if (control->tabOrder_ >= 0) chain.push_back(control);
  }
  // Equal numbers keep the order the controls were placed in.
  std::stable_sort(chain.begin(), chain.end(),
                   [](const TControl* a, const TControl* b) { return a->tabOrder_ < b->tabOrder_; });
  // Goes front to back because each call places the second widget after the first: B to C, then C
  // to A.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    QWidget::setTabOrder(chain[i - 1]->widget_, chain[i]->widget_);
  }
}

// Throws at the first broken rule. The count scans the whole list for each control, so the cost
// grows with the square of its length.
void TForm::CheckInvariants() const {
  for (const TControl* control : controls_) {
    if (control->parent_ != this) throw std::logic_error("a control of the form names another parent");
    if (control->widget_->parentWidget() != window_) throw std::logic_error("a control's widget is off the form");
    if (std::count(controls_.begin(), controls_.end(), control) != 1) {
      throw std::logic_error("a control is listed twice");
    }
  }
}

}  // namespace korvel
