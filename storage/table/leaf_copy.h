#pragma once

// A copy of one leaf page of a table's index, kept for the steps of a walk
// along the leaf level: a step inside the copied leaf costs
// no cache look-up, no recency update, no pin and no table mutex. As a
// record run (record_run.h) is checked against the data file, the copy is
// checked against the index file at each use: it stands while the file's
// content stamp is the one it was taken at (no discard, no failed
// write-back, no reopen since) and the page has not turned dirty since,
// which the file's dirtied log tells. A page the cache held dirty is never
// copied: its changes would not show in the log.
//
// Which leaves are copied: the leaf a walk crosses into, and a leaf the
// walk steps inside a second time running (a lone step after a key search
// copies nothing).
//
// Invariants (CheckInvariants):
//  1. An empty copy names no file and no page number (it may keep its
//     page object for the next copy); a copy names its file and a page
//     number >= 1, and the page it holds carries that number and is a
//     leaf that is not dirty.

#include <cstdint>
#include <memory>

namespace korvel {

class TDataTable;
class TIndexFile;
class TPage;

class TLeafCopy {
 public:
  TLeafCopy();
  ~TLeafCopy();
  TLeafCopy(const TLeafCopy&) = delete;
  TLeafCopy& operator=(const TLeafCopy&) = delete;

  // Leaf `number` of index `slot` of the table as the cache holds it, or
  // null: not the page copied, or the copy no longer stands (then it is
  // dropped).
  const TPage* Find(TDataTable& table, std::uint8_t slot, std::int32_t number);
  // A walk stepped onto the pinned leaf `page` of index `slot` (`crossed`:
  // from another leaf): copied when the rules above say so and the cache
  // does not hold it dirty.
  void Offer(TDataTable& table, std::uint8_t slot, const TPage& page, bool crossed);
  void Drop();

  // The page number copied (0: none).
  std::int32_t Number() const { return number_; }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  void Take(TDataTable& table, std::uint8_t slot, const TPage& page);

  const TIndexFile* file_ = nullptr;
  std::uint64_t stamp_ = 0;
  // The file's DirtiedCount() up to which the copy is known to stand.
  std::uint64_t dirtied_ = 0;
  std::int32_t number_ = 0;
  std::uint8_t slot_ = 0;
  std::unique_ptr<TPage> page_;
  // The leaf the last in-leaf step was offered without being copied.
  std::int32_t offered_ = 0;
};

}  // namespace korvel
