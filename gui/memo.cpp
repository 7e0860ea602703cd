#include "gui/memo.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <stdexcept>

#include "gui/cp1252.h"
#include "gui/display_text.h"
#include "gui/text_file.h"

namespace korvel {

namespace {

// Holds a list's update bracket for a scope, whatever leaves it.
class TUpdateBracket {
 public:
  explicit TUpdateBracket(TStrings& strings) : strings_(strings) { strings_.BeginUpdate(); }
  ~TUpdateBracket() { strings_.EndUpdate(); }
  TUpdateBracket(const TUpdateBracket&) = delete;
  TUpdateBracket& operator=(const TUpdateBracket&) = delete;

 private:
  TStrings& strings_;
};

// The widget's text as lines: blocks end at U+2029 (and a typed U+2028),
// and the last block, when empty, is the cursor line after the final break.
std::vector<std::string> LinesOfWidget(const QPlainTextEdit& edit) {
  QString raw = edit.document()->toRawText();
  raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  raw.replace(QChar::LineSeparator, QLatin1Char('\n'));
  const std::string bytes = ToCp1252(raw);
  TStringList split;
  split.SetText(bytes);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(split.Count()));
  for (int i = 0; i < split.Count(); ++i) lines.push_back(split.Get(i));
  return lines;
}

}  // namespace

TMemoLines::TMemoLines(TMemo& memo) : memo_(memo) {}

TMemoLines::~TMemoLines() { CancelUpdate(this); }

void TMemoLines::Refresh() const {
  if (!widgetEdited_) return;
  lines_ = LinesOfWidget(*memo_.edit_);
  widgetEdited_ = false;
  // A typed line separator splits a block into two lines: the blocks no
  // longer stand line for line.
  LinesMoved();
}

void TMemoLines::CheckIndex(int index, bool allowEnd) const {
  const int limit = static_cast<int>(lines_.size()) + (allowEnd ? 1 : 0);
  if (index < 0 || index >= limit) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

int TMemoLines::Count() const {
  Refresh();
  return static_cast<int>(lines_.size());
}

std::string TMemoLines::Get(int index) const {
  Refresh();
  CheckIndex(index, false);
  return lines_[static_cast<std::size_t>(index)];
}

void TMemoLines::GetInto(int index, std::string& text) const {
  Refresh();
  CheckIndex(index, false);
  text.assign(lines_[static_cast<std::size_t>(index)]);
}

// A line given with breaks in it becomes several lines, as the widget
// would show it.
void TMemoLines::Put(int index, const std::string& text) {
  Refresh();
  CheckIndex(index, false);
  if (text.find_first_of("\r\n") != std::string::npos) {
    TStringList parts;
    parts.SetText(text);
    if (parts.Count() == 0) parts.Add("");
    TUpdateBracket bracket(*this);
    Delete(index);
    for (int i = 0; i < parts.Count(); ++i) Insert(index + i, parts.Get(i));
    return;
  }
  lines_[static_cast<std::size_t>(index)] = text;
  if (!linesMoved_) changedLines_.push_back(index);
  Changed();
}

void* TMemoLines::GetObject(int index) const {
  Refresh();
  CheckIndex(index, false);
  return nullptr;
}

void TMemoLines::PutObject(int index, void* object) {
  (void)object;
  Refresh();
  CheckIndex(index, false);  // a text area keeps no objects
}

void TMemoLines::Insert(int index, const std::string& text) {
  Refresh();
  CheckIndex(index, true);
  if (text.find_first_of("\r\n") != std::string::npos) {
    TStringList parts;
    parts.SetText(text);
    if (parts.Count() == 0) parts.Add("");
    TUpdateBracket bracket(*this);
    for (int i = 0; i < parts.Count(); ++i) Insert(index + i, parts.Get(i));
    return;
  }
  lines_.insert(lines_.begin() + index, text);
  LinesMoved();
  Changed();
}

void TMemoLines::Delete(int index) {
  Refresh();
  CheckIndex(index, false);
  lines_.erase(lines_.begin() + index);
  LinesMoved();
  Changed();
}

void TMemoLines::Clear() {
  widgetEdited_ = false;
  lines_.clear();
  LinesMoved();
  Changed();
}

void TMemoLines::LinesMoved() const {
  linesMoved_ = true;
  changedLines_.clear();
}

void TMemoLines::Changed() {
  linesChanged_ = true;
  if (updateCount_ == 0) DeferUpdate(this);
}

void TMemoLines::SetUpdateState(bool updating) {
  if (!updating && linesChanged_) DeferUpdate(this);
}

void TMemoLines::FlushUpdate() {
  if (!linesChanged_) return;
  memo_.settingText_ = true;
  if (linesMoved_) {
    ShowAllLines();
  } else {
    ShowChangedLines();
  }
  memo_.settingText_ = false;
  ++memo_.widgetUpdates_;
  linesChanged_ = false;
  linesMoved_ = false;
  changedLines_.clear();
}

void TMemoLines::ShowAllLines() {
  // The widget's text is built in place, one code unit per byte: a file of
  // many megabytes must not pass through further whole copies on its way.
  std::size_t length = 0;
  for (const std::string& line : lines_) length += line.size() + 1;
  QString text(static_cast<qsizetype>(length), Qt::Uninitialized);
  QChar* out = text.data();
  for (const std::string& line : lines_) {
    for (const char c : line) *out++ = QChar(Cp1252ToUnicode(static_cast<unsigned char>(c)));
    *out++ = QLatin1Char('\n');
  }
  memo_.edit_->setPlainText(text);
}

// Only lines were replaced, each block still stands for its line: the
// blocks of the changed lines get their new text, and the widget is left as
// a new text leaves it (no undo history, the caret and view at the start).
// Rebuilding a document of a million blocks would cost seconds.
void TMemoLines::ShowChangedLines() {
  std::sort(changedLines_.begin(), changedLines_.end());
  changedLines_.erase(std::unique(changedLines_.begin(), changedLines_.end()), changedLines_.end());
  QPlainTextEdit& edit = *memo_.edit_;
  QTextDocument& document = *edit.document();
  document.setUndoRedoEnabled(false);
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  for (const int index : changedLines_) {
    const QTextBlock block = document.findBlockByNumber(index);
    cursor.setPosition(block.position());
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    cursor.insertText(FromCp1252(lines_[static_cast<std::size_t>(index)]));
  }
  cursor.endEditBlock();
  document.setUndoRedoEnabled(true);
  edit.setTextCursor(QTextCursor(&document));
  edit.horizontalScrollBar()->setValue(0);
  edit.verticalScrollBar()->setValue(0);
}

void TMemoLines::LoadFromFile(const std::string& path) {
  const std::string bytes = ReadWholeFile(path, kMaxMemoFileSize);
  // Split as SetText does (CR, LF or CR LF ends a line; a break at the end
  // adds no empty line), straight into the lines.
  std::vector<std::string> lines;
  std::size_t breaks = 0;
  for (const char c : bytes) breaks += c == '\n' ? 1 : 0;
  lines.reserve(breaks + 1);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    lines.emplace_back(bytes, start, end - start);
    if (end < bytes.size() && bytes[end] == '\r') ++end;
    if (end < bytes.size() && bytes[end] == '\n') ++end;
    start = end;
  }
  widgetEdited_ = false;
  lines_.swap(lines);
  LinesMoved();
  Changed();
}

void TMemoLines::SaveToFile(const std::string& path) const {
  Refresh();
  std::size_t length = 0;
  for (const std::string& line : lines_) length += line.size() + 2;
  std::string text;
  text.reserve(length);
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  ReplaceWholeFile(path, text);
}

void TMemoLines::CheckInvariants() const {
  for (const std::string& line : lines_) {
    if (line.find_first_of("\r\n") != std::string::npos) throw std::logic_error("a memo line holds a line break");
  }
  if (!widgetEdited_ && !linesChanged_ && LinesOfWidget(*memo_.edit_) != lines_) {
    throw std::logic_error("the memo's widget does not show its lines");
  }
  for (const int index : changedLines_) {
    if (linesMoved_ || index < 0 || static_cast<std::size_t>(index) >= lines_.size()) {
      throw std::logic_error("a changed line outside the lines");
    }
  }
}

TMemo::TMemo(TComponent* owner) : TControl(owner, new QPlainTextEdit, true), lines_(*this) {
  edit_ = static_cast<QPlainTextEdit*>(Widget());
  edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  QObject::connect(edit_, &QPlainTextEdit::textChanged, [this] {
    if (!settingText_) lines_.widgetEdited_ = true;
  });
}

TMemo::~TMemo() = default;

void TMemo::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  edit_->setLineWrapMode(wordWrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

bool TMemo::ReadOnly() const { return edit_->isReadOnly(); }
void TMemo::SetReadOnly(bool readOnly) { edit_->setReadOnly(readOnly); }

std::string TMemo::WidgetText() const {
  QString raw = edit_->document()->toRawText();
  raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return ToCp1252(raw);
}

void TMemo::TypeText(const std::string& text) { edit_->setPlainText(FromCp1252(text)); }

}  // namespace korvel
