#pragma once

// TLineStore: the lines of a text area, kept small enough for files of many
// megabytes. A loaded file stays one block of bytes (platform/large_buffer.h)
// and each line is a view into it; a line given later is copied into an append-only block, and the
// old text it replaces is left where it was until the garbage outweighs the
// live text, when everything is copied together into one new block. A line
// costs 16 bytes beside its text.
//
// Positions: a line index and a byte column. Every line ends with a line
// break, so after the last line there is one more, always empty, line: the
// place after the final break (index Count()). Replace works on lines with
// that last line added, which is how a text area shows them.
//
// Invariants (CheckInvariants):
//  1. No line holds a CR or LF.
//  2. Every line's bytes lie inside one of the blocks.
//  3. liveBytes_ is the sum of the line lengths; storedBytes_ the bytes
//     filled into the blocks; liveBytes_ <= storedBytes_.
//  4. When maxLengthKnown_, maxLength_ is the longest line's length.
//  5. Only the last block takes appended text (when appendable_), never
//     beyond its capacity, so no line's bytes ever move until a compaction.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_buffer.h"

namespace korvel {

struct TTextPosition {
  int line = 0;
  int column = 0;
  friend bool operator==(const TTextPosition&, const TTextPosition&) = default;
  friend auto operator<=>(const TTextPosition&, const TTextPosition&) = default;
};

class TLineStore {
 public:
  TLineStore() = default;
  TLineStore(const TLineStore&) = delete;
  TLineStore& operator=(const TLineStore&) = delete;

  int Count() const { return static_cast<int>(lines_.size()); }
  // Line `index`; Count() gives the empty line after the last break. The
  // view is valid until the next change.
  std::string_view Line(int index) const;

  // Single-line edits: `text` must hold no CR or LF (checked by the caller).
  void Put(int index, std::string_view text);
  void Insert(int index, std::string_view text);
  void Delete(int index);
  void Clear();
  // Takes a whole text (a file's bytes) and splits it at CR, LF or CR LF;
  // a break at the very end adds no empty line. The old lines go before the
  // new line list is made (a large file must not need both lists at once):
  // if that allocation fails the store is left empty.
  void Assign(platform::LargeBuffer&& bytes);
  void Assign(std::string_view text);

  // Replaces the text from `from` to `to` (from <= to, both valid
  // positions) with `text`, in which CR, LF or CR LF break lines. Answers
  // the position just after the new text.
  TTextPosition Replace(TTextPosition from, TTextPosition to, std::string_view text);
  // The text between two valid positions, line breaks as LF.
  std::string TextBetween(TTextPosition from, TTextPosition to) const;
  // A position moved into the text: line within 0..Count(), column within
  // the line.
  TTextPosition Clamp(TTextPosition position) const;
  TTextPosition End() const { return {Count(), 0}; }

  // The longest line's length in bytes.
  std::size_t MaxLength() const;
  // The bytes the text takes with the blocks' unused rest and garbage.
  std::size_t StoredBytes() const { return storedBytes_; }
  std::size_t LiveBytes() const { return liveBytes_; }

  void CheckInvariants() const;

 private:
  std::string_view Store(std::string_view text);
  void Forget(std::string_view line);
  void Remember(std::string_view line);
  void CompactIfWasteful();
  void MakeRoom(std::size_t extra);

  using TLineList = std::vector<std::string_view, platform::LargeAllocator<std::string_view>>;
  TLineList lines_;
  // Blocks never move their bytes: a loaded file, or appended texts filled
  // up to the capacity.
  std::vector<platform::LargeBuffer> blocks_;
  bool appendable_ = false;
  std::size_t storedBytes_ = 0;
  std::size_t liveBytes_ = 0;
  mutable std::size_t maxLength_ = 0;
  mutable bool maxLengthKnown_ = true;
};

}  // namespace korvel
