// Updates by key in a loop, as an application edits records one after
// another: find the key (the record comes with it), read it again with the
// edit lock, change a non-key column, post. Keys repeat, so a record is
// often edited again right after its own post.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cursor/writes/tests/write_fixture.h"
#include "cursor/writes/write_locks.h"

namespace korvel::testing {
namespace {

class WriteUpdateLoopTest : public WriteFixture,
                            public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(WriteUpdateLoopTest, EveryEditByKeyGoesThrough) {
  CreateWriteTable();
  session_->SetLockProtocol(GetParam());
  auto cursor = Open();
  // Found by name (its own index); the Id column is no index's key.
  std::map<std::string, std::int32_t> ids;
  for (std::int32_t k = 1; k <= 300; ++k) {
    Append(*cursor, {k, "n" + std::to_string(k), k});
    ids["n" + std::to_string(k)] = k;
  }
  cursor->SelectIndexNumber(write_slots::kName);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> pick(1, 300);
  std::vector<std::uint8_t> key(cursor->RecordSize(), 0);
  std::vector<std::uint8_t> record(cursor->RecordSize(), 0);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const std::string name = "n" + std::to_string(pick(random));
    cursor->SetFieldValue(2, key.data(), false, false, name.c_str());
    // The found record is the image the edit lock checks.
    ASSERT_TRUE(cursor->FindKey(false, key.data(), record.data(), 0, false, 0));
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
    ASSERT_EQ(RowOf(*cursor, record.data()).Name, name);
    const std::int32_t id = 100000 + step;
    cursor->SetFieldValue(1, record.data(), false, false, &id);
    ASSERT_NO_THROW(cursor->ModifyRecord(record.data(), true, false, false));
    ids[name] = id;
  }
  auto reader = Open();
  std::vector<std::uint8_t> row(reader->RecordSize(), 0);
  reader->SetToBegin();
  std::map<std::string, std::int32_t> seen;
  while (reader->GetNextRecord(row.data()) == KORVEL_NONE) {
    const TWriteRow r = RowOf(*reader, row.data());
    seen[r.Name] = r.Id;
  }
  EXPECT_EQ(seen, ids);
}

INSTANTIATE_TEST_SUITE_P(Protocols, WriteUpdateLoopTest,
                         ::testing::Values(kPessimisticLocking, kOptimisticLocking),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == kPessimisticLocking ? "Pessimistic"
                                                                    : "Optimistic";
                         });

}  // namespace
}  // namespace korvel::testing
