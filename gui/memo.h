#pragma once

// TMemo: a multi-line text area whose Lines are 8-bit texts. The lines
// live in a TLineStore (one block per loaded file, a few bytes per line)
// that the widget, a TLineView, owns; it paints the lines on screen straight from it and
// edits it as the user types, so a file of many megabytes opens, changes
// and saves without ever being laid out whole. It shows every byte as a
// Windows-1252 character (cp1252.h). CR, LF or CR LF ends a line and a
// break at the very end adds no empty line; SaveToFile ends each line with
// CR LF.
//
// A change the program makes puts the caret and the view at the start and
// drops the user's undo history, as a new text does. The widget is told
// once per handler (handler_scope.h) or at EndUpdate, not once per edited
// line.
//
// Invariants (TMemoLines::CheckInvariants):
//  1. The store's invariants hold (no line holds a CR or LF).
//  2. When no change waits for the widget, the widget's invariants hold
//     for the lines as they are.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/streams.h"
#include "framework/strings.h"
#include "gui/controls.h"
#include "gui/handler_scope.h"

namespace korvel {

class TLineStore;
class TLineView;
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
  void Changed();
  void CheckIndex(int index, bool allowEnd) const;
  // The lines, kept by the widget that shows them.
  TLineStore& Store() const;

  TMemo& memo_;
  // The lines hold changes the widget has not been told of.
  bool linesChanged_ = false;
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

  // For tests: the text as the widget shows it (each line followed by LF),
  // a user's replacement of the whole text, and the widget.
  std::string WidgetText() const;
  void TypeText(const std::string& text);
  TLineView& View() const { return *view_; }
  // How often the widget was told of the program's changes.
  int WidgetUpdates() const { return widgetUpdates_; }

 private:
  friend class TMemoLines;
  TLineView* view_;
  TMemoLines lines_;
  bool wordWrap_ = true;
  int widgetUpdates_ = 0;
};

}  // namespace korvel
