#pragma once

// The check that every index of an open cursor's table is whole, as table
// rebuilds (optimise, copy, alter) must leave it: each index 0..n passes its
// tree checks and holds exactly one key for each live record, the key built
// from that record, and nothing for a free slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"

namespace korvel::testing {

inline void ExpectIndexesWhole(TDataCursor& cursor) {
  TCursorIndexKeys keys(cursor);
  const std::int32_t records = cursor.GetRecordCount();
  for (std::int32_t s = 0; s <= cursor.Table()->GetIndexCount(); ++s) {
    const auto slot = static_cast<std::uint8_t>(s);
    SCOPED_TRACE("slot " + std::to_string(s));
    EXPECT_NO_THROW(keys.Tree(slot).CheckInvariants());
    std::set<std::int32_t> linked;
    for (const auto& [key, n] : TreeLeaves(cursor, slot)) {
      EXPECT_TRUE(linked.insert(n).second) << "record " << n << " twice";
      TRecord* record = nullptr;
      ASSERT_TRUE(cursor.FetchRecord(n, false, record));
      ASSERT_EQ(record->GetStatus(), kRecordInUse) << "key of a free slot " << n;
      std::vector<std::uint8_t> image(record->Data(),
                                      record->Data() + cursor.Table()->GetRecordSize());
      cursor.ReleaseRecordBuffer(record);
      image.resize(cursor.RecordSize(), 0);
      std::vector<std::uint8_t> built(kKeyBufferSize, 0);
      keys.BuildKey(slot, image.data(), built.data());
      EXPECT_TRUE(std::equal(key.begin(), key.end(), built.begin())) << "record " << n;
    }
    EXPECT_EQ(static_cast<std::int32_t>(linked.size()), records);
  }
}

}  // namespace korvel::testing
