// A reader whose current record vanishes under it: deleted by another
// cursor of the directory, its key changed so that it moves away in the
// order, or appended in a transaction that is rolled back. The reader's
// next step gives the record after the one it stood on, its prior step the
// one before, in every index order and in natural order; a second step
// goes on from there.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/writes/tests/write_fixture.h"

namespace korvel::testing {
namespace {

enum class TChange { Delete, MoveKey, RollBack };

struct TModelRecord {
  std::int32_t Physical = 0;
  std::int32_t RecordId = 0;
  std::int32_t Code = 0;
  std::string Name;
};

using TOrderKey = std::tuple<std::string, std::int32_t>;

// The record's place in the order of `slot`.
TOrderKey OrderKey(std::uint8_t slot, const TModelRecord& r) {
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

class VanishedRecordTest : public WriteFixture, public ::testing::Test {
 protected:
  // Appends the row through the writer and records it in the model.
  void Add(TDataCursor& writer, std::int32_t code) {
    const TWriteRow row{code, "n" + std::to_string(code), code};
    const std::int32_t id = Append(writer, row);
    model_.push_back({writer.CurrentPhysicalRecord(), id, code, row.Name});
  }

  TModelRecord& ByCode(std::int32_t code) {
    return *std::find_if(model_.begin(), model_.end(),
                         [&](const TModelRecord& r) { return r.Code == code; });
  }

  // The code of the model's record after (direction > 0) or before `from`
  // in the order of `slot`; nullopt at the end.
  std::optional<std::int32_t> Neighbour(std::uint8_t slot, const TOrderKey& from,
                                        int direction) const {
    std::optional<TOrderKey> best;
    std::int32_t code = 0;
    for (const TModelRecord& r : model_) {
      const TOrderKey key = OrderKey(slot, r);
      const bool beyond = direction > 0 ? key > from : key < from;
      if (!beyond) continue;
      if (!best || (direction > 0 ? key < *best : key > *best)) {
        best = key;
        code = r.Code;
      }
    }
    if (!best) return std::nullopt;
    return code;
  }

  // One step of the reader: the code it reads, nullopt at either end.
  static std::optional<std::int32_t> Step(TDataCursor& reader, int direction) {
    std::vector<std::uint8_t> buffer(reader.RecordSize());
    const ErrorCode code = direction > 0 ? reader.GetNextRecord(buffer.data())
                                         : reader.GetPriorRecord(buffer.data());
    if (code == KORVEL_EOF || code == KORVEL_BOF) return std::nullopt;
    if (code != KORVEL_NONE) throw std::runtime_error("step " + std::to_string(code));
    return RowOf(reader, buffer.data()).Code;
  }

  std::vector<TModelRecord> model_;
};

TEST_F(VanishedRecordTest, NextAndPriorGiveTheNeighboursOfTheVanishedRecord) {
  int table = 0;
  for (const TChange change : {TChange::Delete, TChange::MoveKey, TChange::RollBack}) {
    for (const std::uint8_t slot : {write_slots::kCode, write_slots::kName,
                                    write_slots::kRecordId, kNaturalOrderSlot}) {
      for (const int direction : {1, -1}) {
        const std::string name = "T" + std::to_string(++table);
        SCOPED_TRACE(name + ": change " + std::to_string(static_cast<int>(change)) + ", slot " +
                     std::to_string(slot) + (direction > 0 ? ", next" : ", prior"));
        CreateWriteTable(name);
        model_.clear();
        auto writer = Open(name);
        for (std::int32_t code = 10; code <= 90; code += 10) {
          if (change != TChange::RollBack || code != 50) Add(*writer, code);
        }
        if (change == TChange::RollBack) {
          directory_->StartTransaction(false);
          Add(*writer, 50);
        }
        auto reader = Open(name);
        reader->SelectIndexNumber(slot);
        reader->SetToBegin();
        std::optional<std::int32_t> at;
        do {
          at = Step(*reader, 1);
        } while (at && *at != 50);
        ASSERT_EQ(at, 50);
        const TOrderKey from = OrderKey(slot, ByCode(50));

        TModelRecord& record = ByCode(50);
        if (change == TChange::Delete) {
          writer->GotoPhysicalRecord(record.Physical);
          const auto row = ReadForEdit(*writer);
          writer->DeleteRecord(row.data(), true);
          model_.erase(std::find_if(model_.begin(), model_.end(),
                                    [](const TModelRecord& r) { return r.Code == 50; }));
        } else if (change == TChange::MoveKey) {
          writer->GotoPhysicalRecord(record.Physical);
          (void)ReadForEdit(*writer);
          auto moved = Buffer(*writer, {50, "n95", 95});
          writer->ModifyRecord(moved.data(), true, false, true);
          record.Code = 95;
          record.Name = "n95";
        } else {
          directory_->RollbackTransaction(false);
          model_.erase(std::find_if(model_.begin(), model_.end(),
                                    [](const TModelRecord& r) { return r.Code == 50; }));
        }

        const std::optional<std::int32_t> first = Neighbour(slot, from, direction);
        EXPECT_EQ(Step(*reader, direction), first);
        if (first) {
          const TOrderKey next = OrderKey(slot, ByCode(*first));
          EXPECT_EQ(Step(*reader, direction), Neighbour(slot, next, direction));
        }
        EXPECT_NO_THROW(reader->CheckInvariants());
        reader->CloseCursor(false);
        writer->CloseCursor(false);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::testing
