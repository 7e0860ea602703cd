// A filter activated with the cursor at either end, on a record, or at the
// end with rows added behind it, and then walked forward and backward: the
// count and every record met are a sorted model's, whichever way the view
// is kept (the cached key list of a narrow filter, the tree of a wide one).
// A count at either end builds no key list; the first move does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

namespace slots = testing::nav_slots;

class FilterActivationWalkTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  // Ids of the model's rows in [low, high], in the slot's order.
  std::vector<std::int32_t> Visible(std::int32_t low, std::int32_t high, bool descending) const {
    std::vector<std::int32_t> ids;
    for (const auto& [n, row] : model_)
      if (row.Id >= low && row.Id <= high) ids.push_back(row.Id);
    std::sort(ids.begin(), ids.end());
    if (descending) std::reverse(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(FilterActivationWalkTest, WalksAfterActivationFollowTheModel) {
  CreateIndexedTable("Walk");
  auto reader = NewCursor("Walk");
  reader->OpenCursor();
  std::mt19937 random(4136);
  std::int32_t nextId = 1;
  {
    std::vector<std::int32_t> ids(500);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), random);
    for (const std::int32_t id : ids) AppendRow(*reader, id, "n" + std::to_string(id % 7), "c" + std::to_string(id));
    nextId = 501;
  }
  const char* roundsText = std::getenv("KORVEL_FILTER_WALK_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 30;
  std::vector<std::uint8_t> buffer(reader->RecordSize());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool descending = std::bernoulli_distribution(0.5)(random);
    reader->SelectIndexNumber(descending ? slots::kIdDesc : slots::kId);
    // Narrow filters (a handful of rows: the key list) and wide ones.
    const std::int32_t width = std::bernoulli_distribution(0.7)(random)
                                   ? std::uniform_int_distribution<std::int32_t>(0, 7)(random)
                                   : std::uniform_int_distribution<std::int32_t>(20, 200)(random);
    const std::int32_t low = std::uniform_int_distribution<std::int32_t>(-5, nextId)(random);
    const std::int32_t high = low + width - 1;
    const int place = std::uniform_int_distribution<int>(0, 3)(random);
    if (place == 0) {
      reader->SetToBegin();
    } else if (place == 1) {
      reader->SetToEnd();
    } else if (place == 2) {
      // On a record somewhere in the order.
      reader->SetToBegin();
      const int steps = std::uniform_int_distribution<int>(1, static_cast<int>(model_.size()))(random);
      for (int i = 0; i < steps; ++i) ASSERT_EQ(reader->GetNextRecord(buffer.data()), KORVEL_NONE);
    } else {
      // At the end, then rows written behind the cursor by another one.
      reader->SetToEnd();
      const int added = std::uniform_int_distribution<int>(1, 3)(random);
      for (int i = 0; i < added; ++i, ++nextId)
        AppendRow(*reader, nextId, "a", "c" + std::to_string(nextId));
      // Some rows gone, so that slots and order keep changing.
      auto it = model_.begin();
      std::advance(it, std::uniform_int_distribution<std::size_t>(0, model_.size() - 1)(random));
      DeleteRow(*reader, it->first);
    }
    const std::string text = "Id >= " + std::to_string(low) + " AND Id <= " + std::to_string(high);
    SCOPED_TRACE(text + (descending ? " descending" : " ascending") + ", placed " +
                 std::to_string(place));
    const bool atEnd = reader->Position().Bof || reader->Position().Eof;
    TFilter* filter =
        reader->AddFilter(nullptr, text, false, false, true, false, nullptr, false, nullptr);
    reader->ActivateFilter(filter);
    const std::vector<std::int32_t> visible = Visible(low, high, descending);
    const auto size = static_cast<std::int32_t>(visible.size());
    EXPECT_EQ(reader->FilteredCount(), size);
    if (atEnd) {
      EXPECT_FALSE(reader->FilterKeyListBuilt()) << "a count at an end built the key list";
    }
    reader->CheckInvariants();

    // Where the activation left the cursor: an end, or a visible record.
    std::int32_t at = 0;
    if (reader->Position().Bof || reader->Position().Empty()) {
      at = -1;
    } else if (reader->Position().Eof) {
      at = size;
    } else {
      const std::int32_t id = CurrentId(*reader);
      const auto found = std::find(visible.begin(), visible.end(), id);
      ASSERT_NE(found, visible.end()) << "the cursor rests on hidden Id " << id;
      at = static_cast<std::int32_t>(found - visible.begin());
    }
    // A narrow view keeps its key list once the cursor moves.
    const bool narrow = size > 0 && std::int64_t{size} * 100 <=
                                        reader->Engine().TableFilterIndexThreshhold() *
                                            std::int64_t{reader->GetPhysicalRecordCount()};
    for (int move = 0; move < 14; ++move) {
      const int what = std::uniform_int_distribution<int>(0, 9)(random);
      if (what == 0) {
        reader->SetToBegin();
        at = -1;
        continue;
      }
      if (what == 1) {
        reader->SetToEnd();
        at = size;
        continue;
      }
      const bool forward = what < 6;
      const ErrorCode code =
          forward ? reader->GetNextRecord(buffer.data()) : reader->GetPriorRecord(buffer.data());
      at = forward ? std::min(at + 1, size) : std::max(at - 1, -1);
      if (at == size) {
        EXPECT_EQ(code, KORVEL_EOF) << "move " << move;
      } else if (at == -1) {
        EXPECT_EQ(code, KORVEL_BOF) << "move " << move;
      } else {
        ASSERT_EQ(code, KORVEL_NONE) << "move " << move;
        EXPECT_EQ(IdOf(*reader, buffer.data()), visible[static_cast<std::size_t>(at)])
            << "move " << move << (forward ? " forward" : " backward");
      }
    }
    EXPECT_EQ(reader->FilterKeyListBuilt(), narrow);
    reader->CheckInvariants();
    reader->DropFilter(filter);
    if (::testing::Test::HasFailure()) break;
  }
  reader->CloseCursor(true);
}

}  // namespace
}  // namespace korvel
