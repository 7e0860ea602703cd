#pragma once

// Inside gui/ only: TLineView, the editor widget of a text area. It keeps
// the text as a TLineStore, paints only the visible lines of it and turns
// what the user does (keys, typed and pasted text, the mouse) into edits of
// that store. Only the lines on screen are ever laid out, so a file of a
// million lines costs nothing more to show than one of ten.
//
// Bytes are shown as Windows-1252 (cp1252.h), one character per byte, in
// a fixed-pitch font, so a column is a byte and an x offset; control
// characters show as a middle dot. Without word wrap a line is one row and
// the view scrolls sideways by pixels; with word wrap a line takes as many
// rows as its width needs. The vertical scroll bar counts lines (its value
// is the first line shown).
//
// The user's edits can be undone and redone; a new text from the program
// (Reset) drops that history and puts the caret and the view at the start.
//
// Invariants (CheckInvariants):
//  1. The caret and the selection anchor are valid positions of the store.
//  2. Each undo entry's positions were valid when it was made, and undoing
//     them all in order gives back the text as it was before them.
//  3. The vertical scroll bar's maximum allows the last line to be shown
//     and no more than that.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <deque>
#include <string>
#include <string_view>

#include "gui/line_store.h"

namespace korvel {

class TLineView : public QAbstractScrollArea {
 public:
  TLineView();

  // The text; a change made here by the program is followed by Reset.
  TLineStore& Store() { return store_; }
  const TLineStore& Store() const { return store_; }

  // The program gave the store a new text: caret, selection and view to
  // the start, the edit history dropped, the scroll bars fitted.
  void Reset();
  // How often Reset ran.
  int Resets() const { return resets_; }

  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  TTextPosition Caret() const { return caret_; }
  TTextPosition Anchor() const { return anchor_; }
  bool HasSelection() const { return caret_ != anchor_; }
  std::string SelectedText() const;
  // Moves the caret (clamped into the text); `select` keeps the anchor.
  void MoveCaret(TTextPosition position, bool select);
  void SelectAll();

  // What typing or pasting does: the selection (or nothing, at the caret)
  // replaced by `bytes`, as one step of the edit history. Nothing while
  // read-only.
  void ReplaceSelection(std::string_view bytes);
  void Copy() const;
  void Cut();
  void Paste();
  bool IsUndoAvailable() const { return !undo_.empty(); }
  bool IsRedoAvailable() const { return !redo_.empty(); }
  void Undo();
  void Redo();

  // The first line shown.
  int TopLine() const;

  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  void CheckInvariants() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  struct TEdit {
    TTextPosition from;
    TTextPosition insertedEnd;  // after `inserted`
    std::string removed;
    std::string inserted;
  };

  // Replaces from..to as the user did; records it in the history.
  // `typed` joins it to a run of typing before it.
  void UserReplace(TTextPosition from, TTextPosition to, std::string_view bytes, bool typed);
  void Step(std::deque<TEdit>& from, std::deque<TEdit>& to);
  void FitScrollBars();
  void EnsureCaretVisible();
  void RestartCaretBlink();
  // Layout helpers.
  int CharWidth() const;
  int LineHeight() const;
  int ColumnsPerRow() const;
  int RowsOf(int line) const;
  int VisibleRows() const;
  // The row of the caret within its line, and the column a row starts at.
  int RowOfColumn(int line, int column) const;
  TTextPosition PositionAt(const QPoint& point) const;
  QRect CaretRect() const;
  TTextPosition MovedVertically(TTextPosition from, int rows) const;
  TTextPosition WordBoundary(TTextPosition from, int direction) const;
  TTextPosition NextChar(TTextPosition from, int direction) const;
  bool HandleKey(QKeyEvent* event);

  TLineStore store_;
  TTextPosition caret_;
  TTextPosition anchor_;
  // The column the caret keeps to when moving up and down.
  int wantedColumn_ = 0;
  bool wordWrap_ = true;
  bool readOnly_ = false;
  bool caretShown_ = false;
  QBasicTimer blink_;
  std::deque<TEdit> undo_;
  std::deque<TEdit> redo_;
  // A run of typed characters becomes one undo step.
  bool typing_ = false;
  int resets_ = 0;
};

}  // namespace korvel
