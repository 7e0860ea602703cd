/*
 * Edits of a memo's lines go straight to the store inside the widget, while the widget itself
 * learns of them later. An edit marks the lines as changed and, outside an update bracket, queues
 * a flush; the end of a bracket queues it instead. The flush then resets the view once for all the
 * edits before it. Reads ask the store and so see an edit at once.
 */
#include "gui/memo.h"

#include <stdexcept>

#include "gui/line_view.h"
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

bool HasBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Pieces of about this size are written at a time when saving.
constexpr std::size_t kSavePieceSize = std::size_t{1} << 20;

}  // namespace

TMemoLines::TMemoLines(TMemo& memo) : memo_(memo) {}

// A flush still queued would otherwise run on a destroyed object.
TMemoLines::~TMemoLines() { CancelUpdate(this); }

// With 3 lines the valid indexes are 0 to 2; `allowEnd` adds 3, the place where Insert appends.
void TMemoLines::CheckIndex(int index, bool allowEnd) const {
  const int limit = Store().Count() + (allowEnd ? 1 : 0);
  if (index < 0 || index >= limit) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

TLineStore& TMemoLines::Store() const { return memo_.view_->Store(); }

int TMemoLines::Count() const { return Store().Count(); }

std::string TMemoLines::Get(int index) const {
  CheckIndex(index, false);
  return std::string(Store().Line(index));
}

void TMemoLines::GetInto(int index, std::string& text) const {
  CheckIndex(index, false);
  text.assign(Store().Line(index));
}

// A line given with breaks in it becomes several lines, as the widget
// would show it.
void TMemoLines::Put(int index, const std::string& text) {
  CheckIndex(index, false);
  if (HasBreak(text)) {
    TStringList parts;
    parts.SetText(text);
    if (parts.Count() == 0) parts.Add("");
    TUpdateBracket bracket(*this);
    // Deleting first leaves `index` at most Count, which Insert accepts, even when the line
    // replaced was the last one.
    Delete(index);
    for (int i = 0; i < parts.Count(); ++i) Insert(index + i, parts.Get(i));
    return;
  }
  Store().Put(index, text);
  Changed();
}

void* TMemoLines::GetObject(int index) const {
  CheckIndex(index, false);
  return nullptr;
}

void TMemoLines::PutObject(int index, void* object) {
  (void)object;
  CheckIndex(index, false);  // a text area keeps no objects
}

void TMemoLines::Insert(int index, const std::string& text) {
  CheckIndex(index, true);
  if (HasBreak(text)) {
    TStringList parts;
    parts.SetText(text);
    if (parts.Count() == 0) parts.Add("");
    TUpdateBracket bracket(*this);
    for (int i = 0; i < parts.Count(); ++i) Insert(index + i, parts.Get(i));
    return;
  }
  Store().Insert(index, text);
  Changed();
}

void TMemoLines::Delete(int index) {
  CheckIndex(index, false);
  Store().Delete(index);
  Changed();
}

void TMemoLines::Clear() {
  Store().Clear();
  Changed();
}

void TMemoLines::Changed() {
  linesChanged_ = true;
  if (updateCount_ == 0) DeferUpdate(this);
}

void TMemoLines::SetUpdateState(bool updating) {
  // A bracket without edits queues nothing, since a needless reset would drop the user's undo
  // history.
  if (!updating && linesChanged_) DeferUpdate(this);
}

void TMemoLines::FlushUpdate() {
  if (!linesChanged_) return;
  memo_.view_->Reset();
  ++memo_.widgetUpdates_;
  linesChanged_ = false;
}

void TMemoLines::LoadFromFile(const std::string& path) {
  // The file is read before the store is entered, so a failed read leaves the lines and the
  // changed mark as they were.
  Store().Assign(ReadWholeFile(path, kMaxMemoFileSize));
  Changed();
}

void TMemoLines::SaveToFile(const std::string& path) const {
  // Written a piece at a time: a large text is never joined whole.
  std::string piece;
  int next = 0;
  ReplaceWholeFile(path, [&]() -> std::string_view {
    piece.clear();
    // The size is checked before a line is added, so a piece may pass the limit by its last line
    // but never splits one.
    while (next < Store().Count() && piece.size() < kSavePieceSize) {
      piece.append(Store().Line(next++));
      piece += "\r\n";
    }
    return piece;
  });
}

void TMemoLines::CheckInvariants() const {
  Store().CheckInvariants();
  // Until the flush the caret may lie beyond the new text, so the view is not checked while a
  // change waits.
  if (!linesChanged_) memo_.view_->CheckInvariants();
}

// `lines_` is built before `view_` is set, so its constructor may keep the reference but must not
// reach for the store.
TMemo::TMemo(TComponent* owner) : TControl(owner, new TLineView, true), lines_(*this) {
  view_ = static_cast<TLineView*>(Widget());
}

TMemo::~TMemo() = default;

void TMemo::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  view_->SetWordWrap(wordWrap);
}

bool TMemo::ReadOnly() const { return view_->IsReadOnly(); }
void TMemo::SetReadOnly(bool readOnly) { view_->SetReadOnly(readOnly); }

std::string TMemo::WidgetText() const {
  std::string text;
  for (int line = 0; line < lines_.Store().Count(); ++line) {
    text.append(lines_.Store().Line(line));
    text += '\n';
  }
  return text;
}

// Takes the user's path: the edit can be undone, does nothing while read-only and leaves the count
// of widget updates alone.
void TMemo::TypeText(const std::string& text) {
  view_->SelectAll();
  view_->ReplaceSelection(text);
}

}  // namespace korvel
