#pragma once

// Message boxes and the open/save dialogs, with the seam through which a
// test answers them: while a TDialogAnswerer is installed no real dialog
// opens; each file dialog asks the answerer for a path (or a cancel) and
// each message box is handed to it instead of being shown.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "framework/component.h"

namespace korvel {

enum class TFileDialogKind { fdOpen, fdSave };
enum class TMessageBoxKind { mbInformation, mbError };

struct TFileDialogRequest {
  TFileDialogKind kind = TFileDialogKind::fdOpen;
  std::string title;
  std::string fileName;  // the dialog's FileName when it opened
};

struct TShownMessage {
  TMessageBoxKind kind = TMessageBoxKind::mbInformation;
  std::string text;
};

class TDialogAnswerer {
 public:
  virtual ~TDialogAnswerer() = default;
  // The chosen path, or nothing for a cancel.
  virtual std::optional<std::string> AnswerFileDialog(const TFileDialogRequest& request) = 0;
  virtual void MessageBoxShown(const TShownMessage& message) = 0;
};

// Installs `answerer` (nullptr: real dialogs again); answers the one it
// replaces.
TDialogAnswerer* SetDialogAnswerer(TDialogAnswerer* answerer);

// An answerer for tests: file dialogs take the queued answers in order (a
// dialog with none left is cancelled and counted as unexpected), message
// boxes are recorded. Installs itself while it lives.
class TScriptedDialogs : public TDialogAnswerer {
 public:
  TScriptedDialogs();
  ~TScriptedDialogs() override;
  TScriptedDialogs(const TScriptedDialogs&) = delete;
  TScriptedDialogs& operator=(const TScriptedDialogs&) = delete;

  void AnswerPath(const std::string& path) { answers_.emplace_back(path); }
  void AnswerCancel() { answers_.emplace_back(std::nullopt); }

  const std::vector<TFileDialogRequest>& Requests() const { return requests_; }
  const std::vector<TShownMessage>& Messages() const { return messages_; }
  void ClearMessages() { messages_.clear(); }
  int UnexpectedDialogs() const { return unexpected_; }
  std::size_t AnswersLeft() const { return answers_.size(); }

  std::optional<std::string> AnswerFileDialog(const TFileDialogRequest& request) override;
  void MessageBoxShown(const TShownMessage& message) override;

 private:
  TDialogAnswerer* previous_ = nullptr;
  std::deque<std::optional<std::string>> answers_;
  std::vector<TFileDialogRequest> requests_;
  std::vector<TShownMessage> messages_;
  int unexpected_ = 0;
};

// A plain message box with one button; the text is 8-bit (Windows-1252).
void ShowMessage(const std::string& text);
// The box the application shows for an error that escaped a handler.
void ShowErrorMessage(const std::string& text);

// Base of the two file dialogs: no file-type filter, no default extension.
class TCommonFileDialog : public TComponent {
 public:
  TCommonFileDialog(TComponent* owner, TFileDialogKind kind);

  // Shows the dialog; true with FileName set when a file was chosen.
  bool Execute();

  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& fileName) { fileName_ = fileName; }
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }

 private:
  TFileDialogKind kind_;
  std::string fileName_;
  std::string title_;
};

// Chooses an existing file to read.
class TOpenTextFileDialog : public TCommonFileDialog {
 public:
  explicit TOpenTextFileDialog(TComponent* owner) : TCommonFileDialog(owner, TFileDialogKind::fdOpen) {}
};

// Chooses a name to write; an existing file is replaced without a prompt.
class TSaveDialog : public TCommonFileDialog {
 public:
  explicit TSaveDialog(TComponent* owner) : TCommonFileDialog(owner, TFileDialogKind::fdSave) {}
};

}  // namespace korvel
