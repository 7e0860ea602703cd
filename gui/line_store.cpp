/*
 * Keeps text as a list of views into byte blocks and edits it by storing new bytes and swapping
 * views. Put, Insert and Replace pass their text through Store, which copies it to a block; Forget
 * and Remember then keep the live byte count and the longest length in step with the list. Edits
 * that leave garbage end in CompactIfWasteful, which can move the bytes, so a view from Line must
 * not be kept over a change. Allocations come before changes to the list, so a failed edit leaves
 * the lines as they were.
 */
#include "gui/line_store.h"

#include <algorithm>
#include <stdexcept>

namespace korvel {

namespace {

// Room reserved for appended texts at a time.
constexpr std::size_t kAppendBlockSize = std::size_t{1} << 20;

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// Calls `take(line)` for each line of `text` split at CR, LF or CR LF.
// With `finalBreakEndsText` a break at the very end adds no empty line (a
// file); without, it does (text put in at a position).
template <typename Take>
void SplitLines(std::string_view text, bool finalBreakEndsText, Take&& take) {
  // An empty text has begin == end, so the loop is skipped: a file then gives no line, an inserted
  // text one empty line.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* start = begin;
  for (const char* at = begin; at != end; ++at) {
    if (!IsBreak(*at)) continue;
    take(std::string_view(start, static_cast<std::size_t>(at - start)));
    // The end test comes first, so a CR as the very last byte reads nothing past the text. CR CR
    // LF makes two breaks: the first CR stands alone, the second pairs with the LF.
    if (*at == '\r' && at + 1 != end && at[1] == '\n') ++at;
    start = at + 1;
  }
  // For "a\n" start equals end here: a file yields just "a", while Replace gets "a" and "", the
  // second being what the old suffix is joined to.
  if (start != end || !finalBreakEndsText) take(std::string_view(start, static_cast<std::size_t>(end - start)));
}

}  // namespace

// Count() is allowed although lines_ has no such element; it answers with an empty view so callers
// can treat the place after the last break as a line.
std::string_view TLineStore::Line(int index) const {
  if (index < 0 || index > Count()) throw std::out_of_range("line index out of range");
  return index == Count() ? std::string_view() : lines_[static_cast<std::size_t>(index)];
}

std::string_view TLineStore::Store(std::string_view text) {
  // An empty line becomes a view without data and belongs to no block, which is why compaction and
  // the invariant check pass over it.
  if (text.empty()) return {};
  // appendable_ is tested first because blocks_ may be empty while it is false. The rest of a
  // block that is too full stays unused.
  if (!appendable_ || blocks_.back().Room() < text.size()) {
    // Growing the list moves the buffer objects, not their bytes, so existing views stay good.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.capacity() + 4);  // may throw: nothing changed
    // A text longer than kAppendBlockSize gets a block of its own size, since one line's bytes
    // must lie in a single block.
    blocks_.emplace_back(std::max(kAppendBlockSize, text.size()));
    appendable_ = true;
  }
  platform::LargeBuffer& block = blocks_.back();
  const std::size_t at = block.Size();
  block.Append(text.data(), text.size());
  storedBytes_ += text.size();
  return std::string_view(block.Data() + at, text.size());
}

void TLineStore::Forget(std::string_view line) {
  liveBytes_ -= line.size();
  // Another line may be just as long, but finding out takes a full scan, so the length is only
  // marked unknown and MaxLength scans when asked.
  if (line.size() == maxLength_ && line.size() > 0) maxLengthKnown_ = false;
}

void TLineStore::Remember(std::string_view line) {
  liveBytes_ += line.size();
  // While the length is unknown maxLength_ is stale and must not be compared with; the next scan
  // will see this line anyway.
  if (maxLengthKnown_ && line.size() > maxLength_) maxLength_ = line.size();
}

// Replaced texts stay in their blocks; once they outweigh the live text the
// lines move together into one block, so the store never holds much more
// than twice its text.
void TLineStore::CompactIfWasteful() {
  // The added block size keeps small texts from being copied again and again: with 1 MiB live,
  // compaction waits until more than 3 MiB are stored.
  if (storedBytes_ <= 2 * liveBytes_ + kAppendBlockSize) return;
  // With no live text left the block is still asked for with a capacity of 1, not 0.
  platform::LargeBuffer block(std::max<std::size_t>(liveBytes_, 1));
  for (std::string_view& line : lines_) {
    if (line.empty()) continue;
    const std::size_t at = block.Size();
    block.Append(line.data(), line.size());
    // Each view is moved to the new block while the old blocks still exist; they may go only after
    // the last line has been copied.
    line = std::string_view(block.Data() + at, line.size());
  }
  blocks_.clear();
  blocks_.push_back(std::move(block));
  appendable_ = true;
  // Just the live bytes were copied, so stored and live are equal again and the next compaction is
  // a good way off.
  storedBytes_ = liveBytes_;
}

void TLineStore::Put(int index, std::string_view text) {
  if (index < 0 || index >= Count()) throw std::out_of_range("line index out of range");
  std::string_view& line = lines_[static_cast<std::size_t>(index)];
  // Storing comes first because it may throw while the old line is still in place and counted. It
  // also lets `text` be a view of a line in this store, as the bytes are copied before any
  // compaction.
  const std::string_view stored = Store(text);
  Forget(line);
  line = stored;
  Remember(line);
  CompactIfWasteful();
}

// Room for `extra` more lines, growing the list geometrically: an
// allocation failure then strikes before anything changes.
void TLineStore::MakeRoom(std::size_t extra) {
  if (lines_.capacity() - lines_.size() >= extra) return;
  // From an empty list the capacity goes 16, 48, 112, so adding lines one by one rarely copies the
  // list.
  lines_.reserve(std::max(lines_.size() + extra, 2 * lines_.capacity() + 16));
}

void TLineStore::Insert(int index, std::string_view text) {
  if (index < 0 || index > Count()) throw std::out_of_range("line index out of range");
  // With room made beforehand the insertion below cannot fail after the bytes are stored. No
  // compaction is needed afterwards, since an insertion leaves no garbage.
  MakeRoom(1);
  const std::string_view stored = Store(text);
  lines_.insert(lines_.begin() + index, stored);
  Remember(stored);
}

void TLineStore::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("line index out of range");
  Forget(lines_[static_cast<std::size_t>(index)]);
  lines_.erase(lines_.begin() + index);
  CompactIfWasteful();
}

void TLineStore::Clear() {
  // Swapping with a temporary gives the list's memory back, which clear() would keep.
  TLineList().swap(lines_);
  blocks_.clear();
  appendable_ = false;
  storedBytes_ = 0;
  liveBytes_ = 0;
  maxLength_ = 0;
  maxLengthKnown_ = true;
}

void TLineStore::Assign(std::string_view text) {
  // The copy is finished before the other Assign clears the store, so `text` may point into the
  // store itself.
  platform::LargeBuffer bytes(text.size());
  bytes.Append(text.data(), text.size());
  Assign(std::move(bytes));
}

void TLineStore::Assign(platform::LargeBuffer&& bytes) {
  // Taken before the buffer is moved into `blocks`; moving the buffer object leaves its bytes in
  // place, so the view stays usable for the second split.
  const std::string_view text(bytes.Data(), bytes.Size());
  std::size_t count = 0;
  // A first pass only counts, so the list is allocated once at its exact size and push_back never
  // reallocates.
  SplitLines(text, true, [&](std::string_view) { ++count; });
  std::vector<platform::LargeBuffer> blocks;
  blocks.reserve(1);
  blocks.push_back(std::move(bytes));
  Clear();
  lines_.reserve(count);
  std::size_t live = 0;
  std::size_t longest = 0;
  SplitLines(text, true, [&](std::string_view line) {
    lines_.push_back(line.empty() ? std::string_view() : line);
    live += line.size();
    longest = std::max(longest, line.size());
  });
  blocks_.swap(blocks);
  appendable_ = false;  // a file's block takes no appended text
  // The line breaks are counted as stored but not as live: "ab\r\ncd\n" gives 7 stored and 4 live
  // bytes.
  storedBytes_ = blocks_.front().Size();
  liveBytes_ = live;
  maxLength_ = longest;
  maxLengthKnown_ = true;
}

// With the lines "abc" and "def", replacing {0,1}..{1,2} by "X\nY" splits into "X" and "Y", stores
// "aX" and "Yf", and answers {1,1}, the place after "Y" and before the kept "f".
TTextPosition TLineStore::Replace(TTextPosition from, TTextPosition to, std::string_view text) {
  if (Clamp(from) != from || Clamp(to) != to || to < from) throw std::out_of_range("text position out of range");
  const int count = Count();
  const std::string_view prefix = Line(from.line).substr(0, static_cast<std::size_t>(from.column));
  const std::string_view suffix = Line(to.line).substr(static_cast<std::size_t>(to.column));

  // The new lines in place of from.line..to.line; the first takes the
  // prefix, the last the suffix. Their bytes are stored before any line
  // changes (prefix and suffix stay valid: blocks never move).
  std::vector<std::string_view> pieces;
  SplitLines(text, false, [&](std::string_view piece) { pieces.push_back(piece); });
  if (pieces.empty()) pieces.emplace_back();
  const std::size_t lastPiece = pieces.size() - 1;
  // Only a text without a break stays on the prefix's line, so just then the prefix counts towards
  // the column.
  const TTextPosition after{from.line + static_cast<int>(lastPiece),
                            static_cast<int>(lastPiece == 0 ? prefix.size() + pieces[0].size() : pieces.back().size())};
  std::vector<std::string_view> replacement;
  replacement.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 || i == lastPiece) {
      std::string joined;
      if (i == 0) joined.append(prefix);
      joined.append(pieces[i]);
      if (i == lastPiece) joined.append(suffix);
      replacement.push_back(Store(joined));
    } else {
      replacement.push_back(Store(pieces[i]));
    }
  }
  // The empty line after the last break is no stored line: when the
  // replaced range reached it and the new last line is empty, that line is
  // it again.
  if (to.line == count && replacement.back().empty()) replacement.pop_back();

  const std::size_t first = static_cast<std::size_t>(from.line);
  // The line at Count() is not in the list and must not be counted: with from and to both there,
  // this gives 0 and the replacement is simply appended.
  const std::size_t removed = static_cast<std::size_t>(std::min(to.line, count - 1) - from.line + 1);
  const std::size_t reuse = std::min(removed, replacement.size());
  MakeRoom(replacement.size() - reuse);  // the counts below must not fail halfway
  // The old views have to be forgotten before copy_n overwrites them, or their lengths would be
  // lost to the counts.
  for (std::size_t i = 0; i < removed; ++i) Forget(lines_[first + i]);
  for (const std::string_view line : replacement) Remember(line);
  // Lines are overwritten in place as far as both sides reach, so the tail of the list shifts at
  // most once, by the difference.
  std::copy_n(replacement.begin(), reuse, lines_.begin() + static_cast<std::ptrdiff_t>(first));
  if (removed > reuse) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first + reuse),
                 lines_.begin() + static_cast<std::ptrdiff_t>(first + removed));
  } else if (replacement.size() > reuse) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first + reuse),
                  replacement.begin() + static_cast<std::ptrdiff_t>(reuse), replacement.end());
  }
  CompactIfWasteful();
  return after;
}

// Each line passed adds one LF whatever break the file had. A range up to End() finishes with an
// LF, because the line at Count() adds nothing after it.
std::string TLineStore::TextBetween(TTextPosition from, TTextPosition to) const {
  if (Clamp(from) != from || Clamp(to) != to || to < from) throw std::out_of_range("text position out of range");
  if (from.line == to.line) {
    return std::string(Line(from.line).substr(static_cast<std::size_t>(from.column),
                                              static_cast<std::size_t>(to.column - from.column)));
  }
  std::string text(Line(from.line).substr(static_cast<std::size_t>(from.column)));
  text += '\n';
  for (int line = from.line + 1; line < to.line; ++line) {
    text.append(Line(line));
    text += '\n';
  }
  text.append(Line(to.line).substr(0, static_cast<std::size_t>(to.column)));
  return text;
}

TTextPosition TLineStore::Clamp(TTextPosition position) const {
  // The line goes first, since the column's limit is the length of the line arrived at: in a store
  // of 3 lines {7,5} becomes {3,0}.
  position.line = std::clamp(position.line, 0, Count());
  position.column = std::clamp(position.column, 0, static_cast<int>(Line(position.line).size()));
  return position;
}

std::size_t TLineStore::MaxLength() const {
  // The scan costs one pass over the lines and runs only after a longest line went away; const
  // callers can trigger it because the cache is mutable.
  if (!maxLengthKnown_) {
    maxLength_ = 0;
    for (const std::string_view line : lines_) maxLength_ = std::max(maxLength_, line.size());
    maxLengthKnown_ = true;
  }
  return maxLength_;
}

// Recomputes the counts and lengths from the lines and blocks and throws logic_error at the first
// mismatch. It searches the blocks for each line that has text, so it is slow on a large store.
void TLineStore::CheckInvariants() const {
  std::size_t live = 0;
  std::size_t longest = 0;
  for (const std::string_view line : lines_) {
    if (std::find_if(line.begin(), line.end(), IsBreak) != line.end()) {
      throw std::logic_error("a stored line holds a line break");
    }
    if (!line.empty()) {
      const bool inside = std::any_of(blocks_.begin(), blocks_.end(), [&](const platform::LargeBuffer& block) {
        return line.data() >= block.Data() && line.data() + line.size() <= block.Data() + block.Size();
      });
      if (!inside) throw std::logic_error("a stored line lies outside the blocks");
    }
    live += line.size();
    longest = std::max(longest, line.size());
  }
  if (live != liveBytes_) throw std::logic_error("live byte count is wrong");
  std::size_t stored = 0;
  for (const platform::LargeBuffer& block : blocks_) {
    block.CheckInvariants();
    stored += block.Size();
  }
  if (stored != storedBytes_ || liveBytes_ > storedBytes_) throw std::logic_error("stored byte count is wrong");
  if (maxLengthKnown_ && maxLength_ != longest) throw std::logic_error("longest line length is wrong");
  if (appendable_ && blocks_.empty()) throw std::logic_error("text is appended to no block");
}

}  // namespace korvel
