// Two cursors on one table: random appends, key changes and deletes
// through one (the cursor's own write path, so every record-change hook
// and refresh runs), while the other walks forward and backward in every
// index order and in natural order. After every step the record the
// walker reads is the one a sorted model of the live records puts after
// (before) the record it stood on, wherever that record went meanwhile.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

struct TModelRow {
  std::int32_t Physical = 0;
  std::int32_t RecordId = 0;
  std::int32_t Code = 0;
  std::string Name;
};

using TKey = std::tuple<std::string, std::int32_t>;

TKey KeyIn(std::uint8_t slot, const TModelRow& r) {
  switch (slot) {
    case kNaturalOrderSlot:
      return {"", r.Physical};
    case write_slots::kRecordId:
      return {"", r.RecordId};
    case write_slots::kCode:
      return {"", r.Code};
    default:
      // A non-unique key ends with the RecordID, which orders duplicates.
      return {r.Name, r.RecordId};
  }
}

class TwoCursorModelTest : public WriteFixture, public ::testing::Test {
 protected:
  // The walker's state in the model: before the first record, after the
  // last, or on the record with that key.
  struct TWalker {
    bool Bof = true;
    bool Eof = false;
    TKey At;
  };

  std::optional<TModelRow> Neighbour(std::uint8_t slot, const TKey& from, int direction) const {
    std::optional<TModelRow> best;
    for (const auto& [id, r] : rows_) {
      const TKey key = KeyIn(slot, r);
      if (direction > 0 ? !(key > from) : !(key < from)) continue;
      if (!best || (direction > 0 ? key < KeyIn(slot, *best) : key > KeyIn(slot, *best))) best = r;
    }
    return best;
  }

  std::optional<TModelRow> End(std::uint8_t slot, bool last) const {
    std::optional<TModelRow> best;
    for (const auto& [id, r] : rows_) {
      if (!best || (last ? KeyIn(slot, r) > KeyIn(slot, *best) : KeyIn(slot, r) < KeyIn(slot, *best)))
        best = r;
    }
    return best;
  }

  // The model's answer to a step of the walker, and the walker moved. An
  // end met sends the walker back to the first record (so the model never
  // needs to know where a cursor that marked an end stands).
  std::optional<TModelRow> Expect(std::uint8_t slot, TWalker& walker, int direction) const {
    std::optional<TModelRow> next;
    if (direction > 0) {
      next = walker.Bof ? End(slot, false) : walker.Eof ? std::nullopt : Neighbour(slot, walker.At, 1);
    } else {
      next = walker.Eof ? End(slot, true) : walker.Bof ? std::nullopt : Neighbour(slot, walker.At, -1);
    }
    if (next) walker = {false, false, KeyIn(slot, *next)};
    return next;
  }

  std::int32_t FreshCode(std::mt19937& random) {
    std::uniform_int_distribution<std::int32_t> codes(1, 100000);
    for (;;) {
      const std::int32_t code = codes(random);
      if (codes_.insert(code).second) return code;
    }
  }

  void Write(TDataCursor& writer, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> names(0, 7);
    const int k = rows_.size() < 4 ? 0 : kind(random);
    if (k < 4) {
      const std::int32_t code = FreshCode(random);
      const TWriteRow row{code, "n" + std::to_string(names(random)), code};
      const std::int32_t id = Append(writer, row);
      rows_[id] = {writer.CurrentPhysicalRecord(), id, code, row.Name};
      return;
    }
    auto at = rows_.begin();
    std::advance(at, std::uniform_int_distribution<std::size_t>(0, rows_.size() - 1)(random));
    TModelRow& r = at->second;
    writer.GotoPhysicalRecord(r.Physical);
    const auto image = ReadForEdit(writer);
    if (k < 7) {
      codes_.erase(r.Code);
      r.Code = FreshCode(random);
      r.Name = "n" + std::to_string(names(random));
      auto changed = Buffer(writer, {r.Code, r.Name, r.Code});
      writer.ModifyRecord(changed.data(), true, false, true);
    } else {
      writer.DeleteRecord(image.data(), true);
      codes_.erase(r.Code);
      rows_.erase(at);
    }
  }

  std::map<std::int32_t, TModelRow> rows_;
  std::set<std::int32_t> codes_;
};

TEST_F(TwoCursorModelTest, AWalkerMeetsEveryWriteOfAnotherCursorAsTheModelDoes) {
  std::mt19937 random(3517);
  int table = 0;
  for (const std::uint8_t slot : {write_slots::kCode, write_slots::kRecordId, write_slots::kName}) {
    const std::string name = "M" + std::to_string(++table);
    SCOPED_TRACE(name + " slot " + std::to_string(slot));
    CreateWriteTable(name);
    rows_.clear();
    codes_.clear();
    auto writer = Open(name);
    auto walker = Open(name);
    walker->SelectIndexNumber(slot);
    walker->SetToBegin();
    TWalker model{true, true, {}};
    std::vector<std::uint8_t> buffer(walker->RecordSize());
    std::bernoulli_distribution forward(0.55);
    std::bernoulli_distribution write(0.6);
    for (int step = 0; step < 250; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (write(random)) Write(*writer, random);
      const int direction = forward(random) ? 1 : -1;
      const ErrorCode code = direction > 0 ? walker->GetNextRecord(buffer.data())
                                           : walker->GetPriorRecord(buffer.data());
      const std::optional<TModelRow> expected = Expect(slot, model, direction);
      if (!expected) {
        ASSERT_EQ(code, direction > 0 ? KORVEL_EOF : KORVEL_BOF);
        // Back onto the first record (the walker never waits at an end
        // across another cursor's writes).
        walker->SetToBegin();
        model = {true, true, {}};
        if (!rows_.empty()) {
          ASSERT_EQ(walker->GetNextRecord(buffer.data()), KORVEL_NONE);
          const std::optional<TModelRow> first = Expect(slot, model, 1);
          ASSERT_EQ(RowOf(*walker, buffer.data()).Code, first->Code);
        }
      } else {
        ASSERT_EQ(code, KORVEL_NONE);
        const TWriteRow row = RowOf(*walker, buffer.data());
        ASSERT_EQ(row.Code, expected->Code);
        ASSERT_EQ(row.Name, expected->Name);
      }
      ASSERT_NO_THROW(walker->Position().CheckInvariants(walker->KeyLength(),
                                                         !walker->IsNaturalOrder()));
    }
    writer->CloseCursor(false);
    walker->CloseCursor(false);
  }
}

}  // namespace
}  // namespace korvel::testing
