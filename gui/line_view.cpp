/*
 * Shows the text of store_ in a scroll area as a grid of equal cells, one byte to a cell, and lets
 * the user edit it. Keys, mouse and input method are turned into text positions; MoveCaret places
 * the caret and selection, and UserReplace carries out the user's edits and records them for Undo
 * and Redo, which run through Step. The vertical scroll bar counts stored lines, not pixels or
 * wrapped rows. Its range depends on the text, the wrap mode and the viewport size, so
 * FitScrollBars has to run after a change to one of them.
 */
#include "gui/line_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <stdexcept>

#include "gui/cp1252.h"

namespace korvel {

namespace {

// Pixels left free at the left and top edge; wrapping also keeps them free at the right.
constexpr int kMargin = 3;
// Edits kept for undo; older ones are dropped.
constexpr std::size_t kMaxUndoSteps = 1000;

// Used for word moves and double clicks. The cast matters where char is signed: a byte from 0xC0
// up would otherwise be negative and fail the comparison. That range holds the accented letters of
// the code page, and also its multiplication and division signs.
bool IsWordByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         byte == '_' || byte >= 0xC0;
}

QChar ShownChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Control bytes, tabs included, are drawn as a middle dot, so they too fill exactly one cell and
  // the column arithmetic holds.
  if (byte < 0x20 || byte == 0x7F) return QChar(0x00B7);
  return QChar(Cp1252ToUnicode(byte));
}

// Gives one QChar for each byte, so an index into the string is also a byte column.
QString Shown(std::string_view bytes) {
  QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
  QChar* out = text.data();
  for (const char c : bytes) *out++ = ShownChar(c);
  return text;
}

// Text from the keyboard, an input method or the clipboard as bytes: a
// character the code page lacks becomes '?', Unicode line and paragraph
// separators break lines.
std::string TypedBytes(const QString& text) {
  std::string bytes;
  // Each UTF-16 unit yields exactly one byte below, so this room is enough.
  bytes.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar unit : text) {
    if (unit == QChar::LineSeparator || unit == QChar::ParagraphSeparator) {
      bytes.push_back('\n');
      continue;
    }
    const auto byte = UnicodeToCp1252(unit.unicode());
    bytes.push_back(byte ? static_cast<char>(*byte) : '?');
  }
  return bytes;
}

// Decodes the bytes rather than using Shown, whose dots for control characters are meant for the
// screen and must not replace the line breaks in copied text.
QString ClipboardText(std::string_view bytes) {
  const std::u16string text = DecodeCp1252(bytes);
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TLineView::TLineView() {
  // CharWidth is taken for every character, so a proportional font would put the caret, selection
  // and clicks in the wrong place.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  // paintEvent fills the whole viewport itself, so a background fill before it would be wasted.
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(1);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
  // Comes last, as it also sets the scroll bar policy and fits the scroll ranges for the first
  // time.
  SetWordWrap(true);
}

// For use after the text was exchanged as a whole: the positions in the history belong to the old
// text, so both lists are emptied. The scroll ranges are fitted to the new text before the bars go
// to 0.
void TLineView::Reset() {
  caret_ = anchor_ = TTextPosition{};
  wantedColumn_ = 0;
  undo_.clear();
  redo_.clear();
  typing_ = false;
  FitScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
  ++resets_;
}

void TLineView::SetWordWrap(bool wordWrap) {
  // Must be set before FitScrollBars, since RowsOf and ColumnsPerRow depend on it.
  wordWrap_ = wordWrap;
  setHorizontalScrollBarPolicy(wordWrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  if (wordWrap) horizontalScrollBar()->setValue(0);
  FitScrollBars();
  viewport()->update();
}

// At least 1, as this and LineHeight are used as divisors.
int TLineView::CharWidth() const { return std::max(1, fontMetrics().horizontalAdvance(QLatin1Char('M'))); }
int TLineView::LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

int TLineView::ColumnsPerRow() const {
  // A viewport 646 pixels wide with characters of 8 gives (646 - 6) / 8 = 80 columns. Without
  // wrapping there is no limit, so callers test wordWrap_ before multiplying by this value.
  return wordWrap_ ? std::max(1, (viewport()->width() - 2 * kMargin) / CharWidth()) : INT_MAX;
}

int TLineView::RowsOf(int line) const {
  if (!wordWrap_) return 1;
  const auto length = static_cast<long long>(store_.Line(line).size());
  const int columns = ColumnsPerRow();
  // Rounds up: at 80 columns a length of 160 takes 2 rows and 161 takes 3, while an empty line
  // still takes 1. The sum is made in long long so that it cannot overflow an int.
  return static_cast<int>(std::max<long long>(1, (length + columns - 1) / columns));
}

int TLineView::RowOfColumn(int line, int column) const {
  if (!wordWrap_) return 0;
  // The cap matters for the place after the last character of a full row: at 80 columns, column
  // 160 of a line of 160 would fall in row 2, which does not exist, and is shown at the end of row
  // 1.
  return std::min(column / ColumnsPerRow(), RowsOf(line) - 1);
}

// Counts only rows that fit completely; a partly visible row at the bottom is left out.
int TLineView::VisibleRows() const { return std::max(1, (viewport()->height() - kMargin) / LineHeight()); }

// Clamped because the text may have become shorter before the scroll range was fitted again.
int TLineView::TopLine() const { return std::clamp(verticalScrollBar()->value(), 0, store_.Count()); }

void TLineView::FitScrollBars() {
  // The last line (the empty one after the final break) may end at the
  // bottom edge, not above it.
  int top = store_.Count();
  int rows = RowsOf(top);
  while (top > 0 && rows + RowsOf(top - 1) <= VisibleRows()) rows += RowsOf(--top);
  verticalScrollBar()->setRange(0, top);
  verticalScrollBar()->setPageStep(VisibleRows());
  if (wordWrap_) {
    horizontalScrollBar()->setRange(0, 0);
  } else {
    // One column more than the longest line leaves room for the caret after its last character.
    // The product is made in long long, since a very long line can exceed an int in pixels.
    const long long width = static_cast<long long>(store_.MaxLength() + 1) * CharWidth() + 2 * kMargin;
    const long long room = std::max(0LL, width - viewport()->width());
    horizontalScrollBar()->setRange(0, static_cast<int>(std::min<long long>(room, INT_MAX / 2)));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(CharWidth());
  }
}

// Gives the caret's place in viewport coordinates, also when it is scrolled out of view; painting,
// blinking and the input method share it.
QRect TLineView::CaretRect() const {
  const TTextPosition caret = store_.Clamp(caret_);
  const int top = TopLine();
  const int row = RowOfColumn(caret.line, caret.column);
  // A caret above the first shown line gets a rectangle just outside the top edge, without
  // counting the rows between.
  if (caret.line < top) return QRect(kMargin, -LineHeight(), 1, LineHeight());
  int y = kMargin;
  // Stops as soon as y has left the viewport, so a caret far below does not cost a walk through
  // all the lines between.
  for (int line = top; line < caret.line && y < viewport()->height(); ++line) y += RowsOf(line) * LineHeight();
  y += row * LineHeight();
  // In a wrapped line x is measured from the first column of the caret's row, not of the line.
  const int rowStart = wordWrap_ ? row * ColumnsPerRow() : 0;
  const long long x = kMargin + static_cast<long long>(caret.column - rowStart) * CharWidth() -
                      (wordWrap_ ? 0 : horizontalScrollBar()->value());
  return QRect(static_cast<int>(std::clamp<long long>(x, -1, INT_MAX / 2)), y, 1, LineHeight());
}

// Scrolls only as far as needed and leaves the view alone when the caret already shows. The scroll
// bars cap the values set here to their ranges, so after the text grew FitScrollBars has to run
// first.
void TLineView::EnsureCaretVisible() {
  const TTextPosition caret = store_.Clamp(caret_);
  const int caretRow = RowOfColumn(caret.line, caret.column);
  const int visible = VisibleRows();
  if (caret.line < TopLine()) {
    verticalScrollBar()->setValue(caret.line);
  } else {
    // Counts the rows from the top line down to the caret's row and gives up once they exceed the
    // window, so a long jump is cheap.
    int rows = caretRow + 1;
    for (int line = TopLine(); line < caret.line && rows <= visible; ++line) rows += RowsOf(line);
    if (rows > visible) {
      // Looks for the top line that puts the caret's row at the bottom: from the caret's line
      // upwards, lines are added while they still fit.
      int top = caret.line;
      rows = caretRow + 1;
      while (top > 0 && rows + RowsOf(top - 1) <= visible) rows += RowsOf(--top);
      verticalScrollBar()->setValue(top);
    }
  }
  if (!wordWrap_) {
    const long long x = static_cast<long long>(caret.column) * CharWidth();
    const int shown = std::max(CharWidth(), viewport()->width() - 2 * kMargin - CharWidth());
    const int offset = horizontalScrollBar()->value();
    if (x < offset) {
      horizontalScrollBar()->setValue(static_cast<int>(std::max(0LL, x - shown / 4)));
    } else if (x > offset + shown) {
      // A quarter of the width is kept free beyond the caret, so that typing on does not scroll at
      // each character. With shown = 400, an offset of 0 and the caret at 480, the new offset is
      // 180 and the caret stands at 300. Moving left leaves the same quarter on the other side.
      horizontalScrollBar()->setValue(static_cast<int>(std::min<long long>(x - shown + shown / 4, INT_MAX / 2)));
    }
  }
}

void TLineView::RestartCaretBlink() {
  // Each restart begins with the caret shown, so it stays visible while it is being moved.
  caretShown_ = hasFocus();
  // The flash time covers a whole cycle of on and off, hence the half for the timer. A time of 0
  // or less means no blinking, and the caret then stays on.
  if (hasFocus() && QApplication::cursorFlashTime() > 0) {
    blink_.start(QApplication::cursorFlashTime() / 2, this);
  } else {
    blink_.stop();
  }
}

void TLineView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(viewport());
  const QPalette& colors = palette();
  painter.fillRect(viewport()->rect(), colors.base());
  painter.setFont(font());
  const int charWidth = CharWidth();
  const int lineHeight = LineHeight();
  const int ascent = fontMetrics().ascent();
  const int width = viewport()->width();
  const int height = viewport()->height();
  const int offset = wordWrap_ ? 0 : horizontalScrollBar()->value();
  // The caret may stand before or after the anchor; drawing needs the two in text order.
  const TTextPosition selectionStart = store_.Clamp(std::min(caret_, anchor_));
  const TTextPosition selectionEnd = store_.Clamp(std::max(caret_, anchor_));

  int y = kMargin;
  // Runs up to and including Count(), so that the empty line after the last break can show the
  // caret.
  for (int line = TopLine(); line <= store_.Count() && y < height; ++line) {
    const std::string_view text = store_.Line(line);
    const int length = static_cast<int>(text.size());
    // Selected columns of this line; one past the end when its break is
    // selected too.
    int selectedFrom = 0;
    int selectedTo = 0;
    if (line >= selectionStart.line && line <= selectionEnd.line && selectionStart != selectionEnd) {
      selectedFrom = line == selectionStart.line ? selectionStart.column : 0;
      // For "abc" selected with its break this is 4: three characters and one cell for the break.
      selectedTo = line == selectionEnd.line ? selectionEnd.column : length + 1;
    }
    const int rows = RowsOf(line);
    for (int row = 0; row < rows && y < height; ++row, y += lineHeight) {
      int first = 0;
      int last = length;
      if (wordWrap_) {
        first = row * ColumnsPerRow();
        // The last row takes what is left of the line; the rows before it are full.
        last = row + 1 == rows ? length : first + ColumnsPerRow();
      } else {
        // Only the columns in view are converted and drawn, with a little to spare on both sides,
        // so a huge line costs no more than a short one. At an offset of 800, a width of 400 and
        // characters of 8 these are columns 99 to 151.
        first = std::min(length, std::max(0, offset / charWidth - 1));
        last = std::min(length, (offset + width) / charWidth + 2);
      }
      const int rowStart = wordWrap_ ? first : 0;
      auto xOf = [&](int column) { return kMargin + (column - rowStart) * charWidth - offset; };
      painter.setPen(colors.color(QPalette::Text));
      if (last > first) {
        painter.drawText(QPoint(xOf(first), y + ascent),
                         Shown(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first))));
      }
      // Only the last row of a line has the extra cell for the break; on the rows before it the
      // selection runs on into the next row.
      const int markEnd = row + 1 == rows ? last + 1 : last;
      const int from = std::max(first, selectedFrom);
      const int to = std::min(markEnd, selectedTo);
      if (to > from) {
        // The marked part is painted over the normal text, which is then drawn again in the
        // highlight colour.
        painter.fillRect(QRect(xOf(from), y, (to - from) * charWidth, lineHeight), colors.highlight());
        painter.setPen(colors.color(QPalette::HighlightedText));
        // The cell of the break has no character, so the text stops at `last` although the mark
        // goes one further.
        const int textTo = std::min(to, last);
        if (textTo > from) {
          painter.drawText(QPoint(xOf(from), y + ascent),
                           Shown(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(textTo - from))));
        }
      }
    }
  }
  // Drawn last, over text and selection, and two pixels wide: one more than CaretRect gives.
  if (caretShown_ && !readOnly_) painter.fillRect(CaretRect().adjusted(0, 0, 1, 0), colors.color(QPalette::Text));
}

void TLineView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width changes how lines wrap and a new height how many rows fit, so both ranges have to
  // follow.
  FitScrollBars();
}

std::string TLineView::SelectedText() const {
  // Both ends are clamped, since TextBetween throws on a position outside the text and the program
  // may have shortened it.
  return store_.TextBetween(store_.Clamp(std::min(caret_, anchor_)), store_.Clamp(std::max(caret_, anchor_)));
}

// Moves the caret and, unless `select` is set, the anchor with it; a selection is whatever lies
// between the two.
void TLineView::MoveCaret(TTextPosition position, bool select) {
  caret_ = store_.Clamp(position);
  if (!select) anchor_ = caret_;
  anchor_ = store_.Clamp(anchor_);
  // Remembers the column within the wrapped row, not within the line: at 80 columns, column 170 of
  // a line of 200 lies in row 2 and gives 10. Vertical moves aim for it.
  wantedColumn_ = caret_.column - RowOfColumn(caret_.line, caret_.column) * (wordWrap_ ? ColumnsPerRow() : 0);
  // A caret move ends a run of typing, so what is typed next becomes an undo step of its own.
  // UserReplace sets the flag again after its own call.
  typing_ = false;
  EnsureCaretVisible();
  RestartCaretBlink();
  viewport()->update();
}

void TLineView::SelectAll() {
  // Sets the anchor at the start; the second call then takes only the caret to the end.
  MoveCaret({0, 0}, false);
  MoveCaret(store_.End(), true);
}

// `from` and `to` may come in either order, so callers can pass anchor and caret as they are.
// `typed` marks text that may join the undo step before it.
void TLineView::UserReplace(TTextPosition from, TTextPosition to, std::string_view bytes, bool typed) {
  if (readOnly_) return;
  from = store_.Clamp(from);
  to = store_.Clamp(to);
  if (to < from) std::swap(from, to);
  // The store ends every line with a break: a text whose last break goes
  // gets it back. So that undo gives back exactly what was there, an edit
  // never takes the last break away, and text typed after it brings its
  // own. (Taking the whole text away leaves no line, and no break.)
  const bool endsWithBreak = !bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r');
  const bool leavesNothing = from == TTextPosition{} && bytes.empty();
  // Declared out here because `bytes` may become a view of it and is used until the end of the
  // method.
  std::string withBreak;
  if (to == store_.End() && !endsWithBreak && !leavesNothing) {
    if (from < to) {
      // The range is pulled back to before the last break, which then survives. With the lines "a"
      // and "b", replacing {1,0}..{2,0} by "x" becomes {1,0}..{1,1} and leaves "a" and "x". As
      // from < to, there is a line before `to`.
      to = {to.line - 1, static_cast<int>(store_.Line(to.line - 1).size())};
    } else if (!bytes.empty()) {
      // Typing "x" into an empty text stores "x\n", and the caret is put at {0,1}, before the
      // break that was added.
      withBreak.assign(bytes);
      withBreak += '\n';
      bytes = withBreak;
    }
  }
  // Nothing to take out or put in, for instance Backspace at the start or Delete before the last
  // break: the selection collapses, and both history lists stay as they are.
  if (from == to && bytes.empty()) {
    MoveCaret(from, false);
    return;
  }
  // Has to be read before Replace, as undo needs it to restore the text.
  std::string removed = store_.TextBetween(from, to);
  const TTextPosition end = store_.Replace(from, to, bytes);
  const TTextPosition caret =
      withBreak.empty() ? end : TTextPosition{end.line - 1, static_cast<int>(store_.Line(end.line - 1).size())};
  // Characters typed one after another form one undo step, as long as nothing was replaced and
  // each starts where the last one ended. After a break was added for the user, insertedEnd lies
  // behind that break and the caret before it, so the next character begins a new step.
  if (typed && typing_ && removed.empty() && !undo_.empty() && undo_.back().insertedEnd == from) {
    undo_.back().inserted.append(bytes);
    undo_.back().insertedEnd = end;
  } else {
    undo_.push_back({from, end, std::move(removed), std::string(bytes)});
    if (undo_.size() > kMaxUndoSteps) undo_.pop_front();
  }
  // The edits waiting for redo refer to the text before this change, so they can no longer be
  // applied.
  redo_.clear();
  MoveCaret(caret, false);
  // Only after MoveCaret, which resets the flag.
  typing_ = typed;
  FitScrollBars();
  // Needed a second time: MoveCaret scrolled within the old range, which may have ended too early
  // for a caret on a newly added line.
  EnsureCaretVisible();
}

// Not counted as typing, so each such edit is one undo step.
void TLineView::ReplaceSelection(std::string_view bytes) { UserReplace(anchor_, caret_, bytes, false); }

void TLineView::Copy() const {
  if (HasSelection()) QGuiApplication::clipboard()->setText(ClipboardText(SelectedText()));
}

void TLineView::Cut() {
  // A read-only view returns before Copy, so the clipboard is not touched either.
  if (readOnly_ || !HasSelection()) return;
  Copy();
  ReplaceSelection({});
}

void TLineView::Paste() {
  if (readOnly_) return;
  const QString text = QGuiApplication::clipboard()->text();
  // An empty clipboard, or one without text, leaves the selection alone instead of deleting it.
  if (!text.isEmpty()) ReplaceSelection(TypedBytes(text));
}

// Undo and redo are one step each way: an edit taken back is the inverse
// edit, kept on the other list.
void TLineView::Step(std::deque<TEdit>& from, std::deque<TEdit>& to) {
  if (readOnly_ || from.empty()) return;
  TEdit edit = std::move(from.back());
  from.pop_back();
  // Replace would throw on positions outside the text, so they are tested first.
  if (store_.Clamp(edit.from) != edit.from || store_.Clamp(edit.insertedEnd) != edit.insertedEnd) {
    // The program changed the text under a pending history: it no longer
    // applies.
    undo_.clear();
    redo_.clear();
    return;
  }
  // Goes to the store directly: UserReplace would record the step as a new edit and empty the redo
  // list.
  const TTextPosition end = store_.Replace(edit.from, edit.insertedEnd, edit.removed);
  // Inserted and removed text change places. Undoing "ab" typed at {0,0} takes out {0,0}..{0,2}
  // and leaves an edit with an empty range and "ab" as its removed text, which redo puts back.
  to.push_back({edit.from, end, std::move(edit.inserted), std::move(edit.removed)});
  MoveCaret(end, false);
  FitScrollBars();
  EnsureCaretVisible();
}

void TLineView::Undo() { Step(undo_, redo_); }
void TLineView::Redo() { Step(redo_, undo_); }

TTextPosition TLineView::PositionAt(const QPoint& point) const {
  const int lineHeight = LineHeight();
  // A point above the text counts as the first row; one below the last line ends up in that line's
  // last row.
  int rowsDown = std::max(0, (point.y() - kMargin) / lineHeight);
  int line = TopLine();
  while (line < store_.Count() && rowsDown >= RowsOf(line)) rowsDown -= RowsOf(line++);
  const int row = std::min(rowsDown, RowsOf(line) - 1);
  const int length = static_cast<int>(store_.Line(line).size());
  const int rowStart = wordWrap_ ? row * ColumnsPerRow() : 0;
  // A wrapped row that is not the last ends one column early, because the column after it is shown
  // at the start of the next row.
  const int rowEnd = wordWrap_ && row + 1 < RowsOf(line) ? rowStart + ColumnsPerRow() - 1 : length;
  const long long x = point.x() - kMargin + (wordWrap_ ? 0 : horizontalScrollBar()->value());
  // Half a character is added so that the nearer gap wins: with characters of 8, x = 27 gives
  // column 3 and x = 29 gives column 4.
  const long long column = rowStart + (x + CharWidth() / 2) / CharWidth();
  return {line, static_cast<int>(std::clamp<long long>(column, rowStart, rowEnd))};
}

// Moves by rows as shown, so a wrapped line is crossed row by row; at either end of the text the
// move stops early.
TTextPosition TLineView::MovedVertically(TTextPosition from, int rows) const {
  int line = from.line;
  int row = RowOfColumn(from.line, from.column);
  for (; rows > 0; --rows) {
    if (row + 1 < RowsOf(line)) {
      ++row;
    } else if (line < store_.Count()) {
      ++line;
      row = 0;
    } else {
      break;
    }
  }
  for (; rows < 0; ++rows) {
    if (row > 0) {
      --row;
    } else if (line > 0) {
      --line;
      row = RowsOf(line) - 1;
    } else {
      break;
    }
  }
  const int length = static_cast<int>(store_.Line(line).size());
  const int rowStart = wordWrap_ ? row * ColumnsPerRow() : 0;
  const int rowEnd = wordWrap_ && row + 1 < RowsOf(line) ? rowStart + ColumnsPerRow() - 1 : length;
  // A shorter row only limits the result and leaves wantedColumn_ as it is: with 30 wanted, a line
  // of 12 gives column 12 and a longer one after it 30 again.
  return {line, std::min(rowStart + wantedColumn_, rowEnd)};
}

// Forwards it passes other characters and then a word, landing after the word; backwards it lands
// at a word's start. In "ab  cd" it goes 0, 2, 6 one way and 6, 4, 0 the other. At the edge of a
// line one step crosses the break.
TTextPosition TLineView::WordBoundary(TTextPosition from, int direction) const {
  const std::string_view text = store_.Line(from.line);
  int column = from.column;
  if (direction > 0) {
    if (column >= static_cast<int>(text.size())) {
      return from.line < store_.Count() ? TTextPosition{from.line + 1, 0} : from;
    }
    while (column < static_cast<int>(text.size()) && !IsWordByte(text[static_cast<std::size_t>(column)])) ++column;
    while (column < static_cast<int>(text.size()) && IsWordByte(text[static_cast<std::size_t>(column)])) ++column;
  } else {
    if (column == 0) {
      return from.line > 0 ? TTextPosition{from.line - 1, static_cast<int>(store_.Line(from.line - 1).size())} : from;
    }
    while (column > 0 && !IsWordByte(text[static_cast<std::size_t>(column - 1)])) --column;
    while (column > 0 && IsWordByte(text[static_cast<std::size_t>(column - 1)])) --column;
  }
  return {from.line, column};
}

// A line break counts as one character. At either end of the text the position comes back
// unchanged, which UserReplace then treats as no edit.
TTextPosition TLineView::NextChar(TTextPosition from, int direction) const {
  if (direction > 0) {
    if (from.column < static_cast<int>(store_.Line(from.line).size())) return {from.line, from.column + 1};
    return from.line < store_.Count() ? TTextPosition{from.line + 1, 0} : from;
  }
  if (from.column > 0) return {from.line, from.column - 1};
  return from.line > 0 ? TTextPosition{from.line - 1, static_cast<int>(store_.Line(from.line - 1).size())} : from;
}

// Answers whether the key was used; if not, keyPressEvent hands it to the base class. Caret moves
// are tried first, then commands, then plain text.
bool TLineView::HandleKey(QKeyEvent* event) {
  const TTextPosition caret = store_.Clamp(caret_);
  const TTextPosition selectionStart = store_.Clamp(std::min(caret_, anchor_));
  const TTextPosition selectionEnd = store_.Clamp(std::max(caret_, anchor_));
  struct TMove {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    int kind;
  };
  // Each row pairs a move with its selecting form. The order of the kinds matters below: 4 to 7
  // are the vertical moves, of which the even ones go down and 6 and 7 go by a page.
  static const TMove kMoves[] = {
      {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, 0},
      {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, 1},
      {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, 2},
      {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, 3},
      {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, 4},
      {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, 5},
      {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, 6},
      {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, 7},
      {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, 8},
      {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, 9},
      {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, 10},
      {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, 11},
  };
  for (const TMove& move : kMoves) {
    const bool select = event->matches(move.select);
    if (!select && !event->matches(move.move)) continue;
    // Saved because MoveCaret sets wantedColumn_ from the place reached, which may be a shorter
    // row.
    const int wanted = wantedColumn_;
    TTextPosition target = caret;
    switch (move.kind) {
      case 0:
        // Without selecting, an arrow key first collapses a selection to its end on that side
        // instead of stepping on from the caret.
        target = HasSelection() && !select ? selectionEnd : NextChar(caret, 1);
        break;
      case 1:
        target = HasSelection() && !select ? selectionStart : NextChar(caret, -1);
        break;
      case 2:
        target = WordBoundary(caret, 1);
        break;
      case 3:
        target = WordBoundary(caret, -1);
        break;
      case 4:
      case 5:
      case 6:
      case 7: {
        const int rows = move.kind < 6 ? 1 : VisibleRows();
        const int sign = move.kind % 2 == 0 ? 1 : -1;
        target = MovedVertically(caret, sign * rows);
        // The view scrolls along with a page move, so the caret keeps roughly its place in the
        // window; MoveCaret then corrects the scrolling if the caret is out of view.
        if (move.kind >= 6) verticalScrollBar()->setValue(verticalScrollBar()->value() + sign * rows);
        break;
      }
      case 8:
        target = {caret.line, 0};
        break;
      case 9:
        target = {caret.line, static_cast<int>(store_.Line(caret.line).size())};
        break;
      case 10:
        target = {0, 0};
        break;
      default:
        target = store_.End();
        break;
    }
    MoveCaret(target, select);
    if (move.kind >= 4 && move.kind <= 7) wantedColumn_ = wanted;  // up and down keep the column
    return true;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
  } else if (event->matches(QKeySequence::Copy)) {
    Copy();
  } else if (event->matches(QKeySequence::Cut)) {
    Cut();
  } else if (event->matches(QKeySequence::Paste)) {
    Paste();
  } else if (event->matches(QKeySequence::Undo)) {
    Undo();
  } else if (event->matches(QKeySequence::Redo)) {
    Redo();
  } else if (event->matches(QKeySequence::InsertParagraphSeparator) ||
             event->matches(QKeySequence::InsertLineSeparator)) {
    ReplaceSelection("\n");
  } else if (event->matches(QKeySequence::Delete) || event->key() == Qt::Key_Backspace ||
             event->matches(QKeySequence::DeleteEndOfWord) || event->matches(QKeySequence::DeleteStartOfWord)) {
    // With a selection all of these keys delete just that; the direction and the word forms count
    // only without one.
    if (HasSelection()) {
      ReplaceSelection({});
    } else if (event->matches(QKeySequence::Delete)) {
      UserReplace(caret, NextChar(caret, 1), {}, false);
    } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
      UserReplace(caret, WordBoundary(caret, 1), {}, false);
    } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
      UserReplace(WordBoundary(caret, -1), caret, {}, false);
    } else {
      UserReplace(NextChar(caret, -1), caret, {}, false);
    }
  } else {
    const QString text = event->text();
    // Keys that give no printable text, such as Escape, and those held with Control are left to
    // the base class.
    if (text.isEmpty() || !text.at(0).isPrint() || (event->modifiers() & Qt::ControlModifier) != 0) return false;
    UserReplace(anchor_, caret_, TypedBytes(text), true);
  }
  return true;
}

void TLineView::keyPressEvent(QKeyEvent* event) {
  if (HandleKey(event)) {
    event->accept();
  } else {
    QAbstractScrollArea::keyPressEvent(event);
  }
}

void TLineView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  MoveCaret(PositionAt(event->position().toPoint()), (event->modifiers() & Qt::ShiftModifier) != 0);
}

void TLineView::mouseMoveEvent(QMouseEvent* event) {
  // The anchor stays where the press set it, so dragging stretches the selection from there.
  if ((event->buttons() & Qt::LeftButton) != 0) MoveCaret(PositionAt(event->position().toPoint()), true);
}

void TLineView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const TTextPosition at = PositionAt(event->position().toPoint());
  const std::string_view text = store_.Line(at.line);
  // The position is a gap between characters, so the search looks at both sides of it: a click at
  // either edge of a word still takes the word. Between two other characters the selection comes
  // out empty.
  int start = at.column;
  int end = at.column;
  while (start > 0 && IsWordByte(text[static_cast<std::size_t>(start - 1)])) --start;
  while (end < static_cast<int>(text.size()) && IsWordByte(text[static_cast<std::size_t>(end)])) ++end;
  MoveCaret({at.line, start}, false);
  MoveCaret({at.line, end}, true);
}

void TLineView::inputMethodEvent(QInputMethodEvent* event) {
  // Only committed text enters the store. It counts as typing and so joins the running undo step;
  // a read-only view is turned away in UserReplace.
  if (!event->commitString().isEmpty()) UserReplace(anchor_, caret_, TypedBytes(event->commitString()), true);
  event->accept();
}

QVariant TLineView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return !readOnly_;
    // Tells the input method where the caret is on the screen, so that its window can open beside
    // it.
    case Qt::ImCursorRectangle:
      return CaretRect();
    case Qt::ImCursorPosition:
      return store_.Clamp(caret_).column;
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

void TLineView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  RestartCaretBlink();
  viewport()->update();
}

void TLineView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  blink_.stop();
  // Hides the caret at once; stopping the timer alone could leave it standing in its visible
  // phase.
  caretShown_ = false;
  viewport()->update();
}

void TLineView::timerEvent(QTimerEvent* event) {
  // Timers other than the blink timer belong to the base class and have to be passed on.
  if (event->timerId() != blink_.timerId()) {
    QAbstractScrollArea::timerEvent(event);
    return;
  }
  caretShown_ = !caretShown_;
  // Only the strip around the caret is redrawn, a little wider than CaretRect so that the two
  // painted pixels are covered.
  viewport()->update(CaretRect().adjusted(-1, 0, 2, 0));
}

void TLineView::CheckInvariants() const {
  if (store_.Clamp(caret_) != caret_ || store_.Clamp(anchor_) != anchor_) {
    throw std::logic_error("the caret or the anchor lies outside the text");
  }
  // Only the newest edit of each list can be compared with the text as it stands; the older ones
  // describe states that come back once the newer ones are undone or redone.
  for (const std::deque<TEdit>* edits : {&undo_, &redo_}) {
    if (edits->empty()) continue;
    const TEdit& last = edits->back();
    if (store_.Clamp(last.from) != last.from || store_.Clamp(last.insertedEnd) != last.insertedEnd ||
        last.insertedEnd < last.from || store_.TextBetween(last.from, last.insertedEnd) != last.inserted) {
      throw std::logic_error("the last edit of the history does not match the text");
    }
  }
  // Repeats the walk of FitScrollBars, so the two must be changed together. A mismatch means the
  // text, the size or the wrapping changed without the range being fitted again.
  int top = store_.Count();
  int rows = RowsOf(top);
  while (top > 0 && rows + RowsOf(top - 1) <= VisibleRows()) rows += RowsOf(--top);
  if (verticalScrollBar()->maximum() != top) throw std::logic_error("the scroll range does not fit the lines");
}

}  // namespace korvel
