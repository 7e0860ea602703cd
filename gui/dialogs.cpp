/*
 * Every message box and file dialog passes through one switch, the installed answerer: when set it
 * receives the request, otherwise a modal Qt dialog opens. Texts reach the answerer as raw bytes
 * and are converted only for Qt. TScriptedDialogs plugs into that switch for its lifetime and
 * plays back queued answers.
 */
#include "gui/dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include "gui/application.h"
#include "gui/display_text.h"

namespace korvel {

namespace {

// Not owned: whoever installs an answerer must keep it alive until it is replaced.
TDialogAnswerer* answerer = nullptr;

// Null when no window of the program is active; the dialog then opens without a parent.
QWidget* DialogParent() { return QApplication::activeWindow(); }

void ShowBox(TMessageBoxKind kind, const std::string& text) {
  if (answerer != nullptr) {
    answerer->MessageBoxShown(TShownMessage{kind, text});
    return;
  }
  const QString title = Application != nullptr ? ToDisplayText(Application->Title()) : QString();
  if (kind == TMessageBoxKind::mbError) {
    QMessageBox::critical(DialogParent(), title, ToDisplayText(text));
  } else {
    QMessageBox::information(DialogParent(), title, ToDisplayText(text));
  }
}

}  // namespace

TDialogAnswerer* SetDialogAnswerer(TDialogAnswerer* newAnswerer) {
  TDialogAnswerer* old = answerer;
  answerer = newAnswerer;
  return old;
}

TScriptedDialogs::TScriptedDialogs() { previous_ = SetDialogAnswerer(this); }

// Puts back the answerer found at construction, so nested instances have to end in reverse order.
TScriptedDialogs::~TScriptedDialogs() { SetDialogAnswerer(previous_); }

// A queued cancel and an empty queue both return nothing, but only the empty queue raises the
// unexpected count. The request is recorded either way.
std::optional<std::string> TScriptedDialogs::AnswerFileDialog(const TFileDialogRequest& request) {
  requests_.push_back(request);
  if (answers_.empty()) {
    ++unexpected_;
    return std::nullopt;
  }
  std::optional<std::string> answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void TScriptedDialogs::MessageBoxShown(const TShownMessage& message) { messages_.push_back(message); }

void ShowMessage(const std::string& text) { ShowBox(TMessageBoxKind::mbInformation, text); }

void ShowErrorMessage(const std::string& text) { ShowBox(TMessageBoxKind::mbError, text); }

TCommonFileDialog::TCommonFileDialog(TComponent* owner, TFileDialogKind kind)
    : TComponent(owner), kind_(kind) {}

bool TCommonFileDialog::Execute() {
  std::optional<std::string> chosen;
  if (answerer != nullptr) {
    chosen = answerer->AnswerFileDialog(TFileDialogRequest{kind_, title_, fileName_});
  } else {
    // Paths use Qt's file name conversion, not ToDisplayText, because the chosen name must turn
    // back into the bytes the file system uses.
    const QString start = QFile::decodeName(QByteArray::fromStdString(fileName_));
    const QString title = ToDisplayText(title_);
    QString path;
    if (kind_ == TFileDialogKind::fdOpen) {
      path = QFileDialog::getOpenFileName(DialogParent(), title, start);
    } else {
      path = QFileDialog::getSaveFileName(DialogParent(), title, start, QString(), nullptr,
                                          QFileDialog::DontConfirmOverwrite);
    }
    // Qt reports a cancel as an empty path, which leaves chosen unset.
    if (!path.isEmpty()) chosen = QFile::encodeName(path).toStdString();
  }
  // A cancel keeps the previous file name, so the next Execute starts from it again.
  if (!chosen) return false;
  fileName_ = *chosen;
  return true;
}

}  // namespace korvel
