#pragma once

// TMemo: a multi-line text area whose Lines are 8-bit texts. The widget
// shows them as Windows-1252 (cp1252.h), so every byte but NUL, CR and LF
// comes back from the widget as it went in. CR, LF or CR LF ends a line and
// a break at the very end adds no empty line; SaveToFile ends each line
// with CR LF.
//
// The lines live here; the widget is brought up to date once per handler
// (handler_scope.h) or at EndUpdate, not once per edited line: with the
// whole text when lines came or went, else by replacing the text of the
// changed lines' blocks only. What the user types in the widget is read
// back before the lines are next used.
//
// Invariants (TMemoLines::CheckInvariants):
//  1. No line holds a CR or LF.
//  2. When neither side has pending changes, the widget shows the lines
//     exactly: each line followed by a line break.
//  3. Without lines moved, every listed changed line is a line of the list.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/streams.h"
#include "framework/strings.h"
#include "gui/controls.h"
#include "gui/handler_scope.h"

class QPlainTextEdit;

namespace korvel {

class TMemo;

// A file that cannot be opened for reading, or created for writing.
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Largest file LoadFromFile takes: a text area is no place for more.
inline constexpr std::int64_t kMaxMemoFileSize = std::int64_t{1} << 30;

class TMemoLines : public TStrings, private TDeferredUpdate {
 public:
  explicit TMemoLines(TMemo& memo);
  ~TMemoLines() override;

  int Count() const override;
  std::string Get(int index) const override;
  void GetInto(int index, std::string& text) const override;
  void Put(int index, const std::string& text) override;
  void* GetObject(int index) const override;
  void PutObject(int index, void* object) override;
  void Insert(int index, const std::string& text) override;
  void Delete(int index) override;
  void Clear() override;

  // Replaces the lines with a file's; raises EFOpenError (the lines then
  // stay as they were).
  void LoadFromFile(const std::string& path);
  // Writes the lines, each followed by CR LF, in place of any file of that
  // name through the crash-safe replace: on failure (EFCreateError or
  // EWriteError) an existing file is left as it was.
  void SaveToFile(const std::string& path) const;

  void CheckInvariants() const;

 protected:
  void SetUpdateState(bool updating) override;

 private:
  friend class TMemo;
  void FlushUpdate() override;
  void ShowAllLines();
  void ShowChangedLines();
  void Changed();
  // Lines came or went: the widget's blocks no longer match line for line.
  void LinesMoved() const;
  // Takes in what the user typed since the last look.
  void Refresh() const;
  void CheckIndex(int index, bool allowEnd) const;

  TMemo& memo_;
  mutable std::vector<std::string> lines_;
  // The widget holds text the lines do not have yet.
  mutable bool widgetEdited_ = false;
  // The lines hold changes the widget does not show yet.
  bool linesChanged_ = false;
  // Since the widget was last brought up to date, lines were inserted or
  // deleted (it needs the whole text), or only the lines listed in
  // changedLines_ were replaced.
  mutable bool linesMoved_ = false;
  mutable std::vector<int> changedLines_;
};

class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  ~TMemo() override;

  TMemoLines& Lines() { return lines_; }
  const TMemoLines& Lines() const { return lines_; }

  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  bool ReadOnly() const;
  void SetReadOnly(bool readOnly);

  // For tests: the text as the widget holds it right now, back in bytes
  // (block breaks as LF), and a user's replacement of the whole text.
  std::string WidgetText() const;
  void TypeText(const std::string& text);
  // How often the widget was given new text: each is a full re-layout.
  int WidgetUpdates() const { return widgetUpdates_; }

 private:
  friend class TMemoLines;
  QPlainTextEdit* edit_;
  TMemoLines lines_;
  bool wordWrap_ = true;
  bool settingText_ = false;
  int widgetUpdates_ = 0;
};

}  // namespace korvel
