// A cursor walking an index steps in a copy of the leaf it walks. These
// tests change the table every way another writer can while the walker
// walks: another cursor's appends, key changes and deletes, a transaction
// committed or rolled back, write-backs, and another process's appends.
// After every step the record the walker reads is the one a sorted model
// of the live records puts next to the record it stood on, and whenever
// the walker's copy still answers, it is byte for byte the page the cache
// gives.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/indexes/tests/index_table_fixture.h"
#include "cursor/writes/tests/helper/append_process.h"
#include "cursor/writes/tests/helper/helper_table.h"
#include "storage/session/data_directory.h"
#include "storage/table/index_file.h"
#include "storage/table/leaf_copy.h"

namespace korvel {
namespace {

using testing::AppendProcess;

// Slots of the table: the unique primary on Id and the unique ByName.
constexpr std::uint8_t kById = 0;
constexpr std::uint8_t kByName = 1;

struct TLive {
  std::string Name;
  std::int32_t Code = 0;
};

// The helper process's table: its appends write the same trees.
class LeafCopyModelTest : public testing::HelperTableFixture {
 protected:
  static std::string NameOf(std::int32_t id) { return HelperNameOf(id); }
  static std::vector<std::uint8_t> Image(TDataCursor& cursor, std::int32_t id,
                                         const std::string& name) {
    return RowImage(cursor, id, name);
  }

  // The model's order of the slot: (name, 0) or ("", id).
  using TKey = std::pair<std::string, std::int32_t>;
  TKey KeyOf(std::uint8_t slot, std::int32_t id) const {
    return slot == kByName ? TKey{rows_.at(id).Name, 0} : TKey{"", id};
  }

  // The live record after (direction > 0) or before `from` in the slot's
  // order; the first (last) one without `from`.
  std::optional<std::int32_t> Neighbour(std::uint8_t slot, const std::optional<TKey>& from,
                                        int direction) const {
    std::optional<std::int32_t> best;
    for (const auto& [id, row] : rows_) {
      const TKey key = KeyOf(slot, id);
      if (from && (direction > 0 ? !(key > *from) : !(key < *from))) continue;
      if (!best || (direction > 0 ? key < KeyOf(slot, *best) : key > KeyOf(slot, *best)))
        best = id;
    }
    return best;
  }

  // Ids of this process's writes; another process's lie above them.
  std::int32_t FreshId(std::mt19937& random) {
    std::uniform_int_distribution<std::int32_t> ids(1, 400000);
    for (;;) {
      const std::int32_t id = ids(random);
      if (!rows_.count(id)) return id;
    }
  }

  void Append(TDataCursor& writer, std::int32_t id) {
    auto image = Image(writer, id, NameOf(id));
    writer.AppendRecord(image.data(), false, false, false, false, true);
    rows_[id] = {NameOf(id), id % 37};
  }

  // Positions the writer on `id` through its primary index and reads the
  // record again for the edit.
  static std::vector<std::uint8_t> Reach(TDataCursor& writer, std::int32_t id) {
    auto image = Image(writer, id, "");
    std::vector<std::uint8_t> out(writer.RecordSize());
    if (!writer.FindKey(false, image.data(), out.data(), 0, false, 0))
      throw std::runtime_error("id " + std::to_string(id) + " not found");
    if (writer.GetCurRecord(out.data(), true) != KORVEL_NONE) throw std::runtime_error("edit read");
    return out;
  }

  // One write through the other cursor: an append, a changed name or a
  // delete of a random live record.
  void Write(TDataCursor& writer, std::mt19937& random) {
    const int kind = rows_.size() < 8 ? 0 : std::uniform_int_distribution<int>(0, 9)(random);
    if (kind < 4) return Append(writer, FreshId(random));
    auto at = rows_.begin();
    std::advance(at, std::uniform_int_distribution<std::size_t>(0, rows_.size() - 1)(random));
    const std::int32_t id = at->first;
    const std::vector<std::uint8_t> row = Reach(writer, id);
    if (kind < 7) {
      // A new name moves the record's ByName key, maybe to another leaf.
      const std::string name = NameOf(FreshId(random));
      auto changed = Image(writer, id, name);
      writer.ModifyRecord(changed.data(), true, false, false);
      at->second.Name = name;
    } else {
      writer.DeleteRecord(row.data(), false);
      rows_.erase(at);
    }
  }

  // Whenever the walker's copy answers, it is the page the cache gives.
  void ExpectCopyIsCachedPage(TDataCursor& walker, std::uint8_t slot) {
    TLeafCopy& copy = WalkLeafCopy();
    ASSERT_NO_THROW(copy.CheckInvariants());
    const std::int32_t number = copy.Number();
    if (number == 0) return;
    TDataTable& table = *walker.Table();
    const TPage* kept = copy.Find(table, slot, number);
    if (kept == nullptr) return;
    ++copiesSeen_;
    TPage* cached = nullptr;
    ASSERT_TRUE(table.GetIndexPage(nullptr, slot, number, cached));
    const bool same =
        kept->GetPageType() == cached->GetPageType() &&
        kept->GetKeyCount() == cached->GetKeyCount() &&
        kept->GetPriorPage() == cached->GetPriorPage() &&
        kept->GetNextPage() == cached->GetNextPage() && kept->DataSize() == cached->DataSize() &&
        std::equal(kept->Data(), kept->Data() + kept->DataSize(), cached->Data());
    table.ReleaseIndexPage(cached);
    ASSERT_TRUE(same) << "the copy of leaf " << number << " is not the cached page";
  }

  std::map<std::int32_t, TLive> rows_;
  int copiesSeen_ = 0;
};

TEST_F(LeafCopyModelTest, AWalkerReadsWhatTheModelHoldsWhateverChangesTheLeaves) {
  std::mt19937 random(6607);
  auto writer = NewCursor("Claims");
  writer->OpenCursor();
  writer->SelectIndexNumber(kById);
  // A few hundred rows: dozens of leaves in both orders (1,024-byte pages).
  for (int i = 0; i < 300; ++i) Append(*writer, FreshId(random));
  std::int32_t otherFirst = 500000;
  for (const std::uint8_t slot : {kById, kByName}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto walker = NewCursor("Claims");
    walker->OpenCursor();
    walker->SelectIndexNumber(slot);
    walker->SetToBegin();
    std::optional<TKey> at;  // the model's walker: before the first record
    std::vector<std::uint8_t> buffer(walker->RecordSize());
    std::optional<std::map<std::int32_t, TLive>> before;  // at a transaction's start
    int direction = 1;
    for (int step = 0; step < 1000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int what = std::uniform_int_distribution<int>(0, 99)(random);
      if (what < 12) {
        Write(*writer, random);
      } else if (what < 14 && !before) {
        directory_->StartTransaction(false);
        before = rows_;
      } else if (what < 16 && before) {
        if (std::bernoulli_distribution(0.5)(random)) {
          directory_->CommitTransaction(false, true, false);
        } else {
          directory_->RollbackTransaction(false);
          rows_ = *before;
        }
        before.reset();
      } else if (what < 17 && !before) {
        // Another process appends below, among and above the walker's keys.
        const std::int32_t count = std::uniform_int_distribution<std::int32_t>(1, 60)(random);
        AppendProcess other(directory_->DirectoryPath(), "Claims", otherFirst, count);
        other.Go();
        ASSERT_EQ(other.Finish(), "done " + std::to_string(count));
        for (std::int32_t id = otherFirst; id < otherFirst + count; ++id)
          rows_[id] = {NameOf(id), id % 37};
        otherFirst += count;
        // The walker looks at the table's header again, as any lock does.
        walker->ResyncCursor();
      } else if (what < 19) {
        walker->FlushBuffers({.IndexChanged = true, .DataChanged = true});
      }
      if (std::bernoulli_distribution(0.1)(random)) direction = -direction;
      const ErrorCode code = direction > 0 ? walker->GetNextRecord(buffer.data())
                                           : walker->GetPriorRecord(buffer.data());
      // Before the first record only a step forward finds one.
      const std::optional<std::int32_t> expected =
          !at && direction < 0 ? std::nullopt : Neighbour(slot, at, direction);
      if (!expected) {
        ASSERT_EQ(code, direction > 0 ? KORVEL_EOF : KORVEL_BOF);
        // Back onto the first record at once: the walker never waits at
        // an end across the writes.
        walker->SetToBegin();
        at.reset();
        direction = 1;
        if (!rows_.empty()) {
          ASSERT_EQ(walker->GetNextRecord(buffer.data()), KORVEL_NONE);
          const std::optional<std::int32_t> first = Neighbour(slot, at, 1);
          ASSERT_EQ(IdOf(*walker, buffer.data()), *first);
          at = KeyOf(slot, *first);
        }
      } else {
        ASSERT_EQ(code, KORVEL_NONE);
        ASSERT_EQ(IdOf(*walker, buffer.data()), *expected);
        at = KeyOf(slot, *expected);
      }
      ExpectCopyIsCachedPage(*walker, slot);
    }
    if (before) directory_->CommitTransaction(false, true, false);
    walker->CloseCursor(false);
  }
  writer->CloseCursor(false);
  // The walks went by copies most of the time, or the test tested nothing.
  EXPECT_GT(copiesSeen_, 600);
}

}  // namespace
}  // namespace korvel
