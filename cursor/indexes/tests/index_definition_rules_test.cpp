/*
 * Checks how CompleteAddedIndex sizes, counts and refuses an index definition, and which name
 * AddedIndexDisplayName reports, without a table or cursor. Small builders make the descriptors,
 * and their key field numbers refer to one shared field list. CompleteAddedIndex writes its
 * results into the descriptor it is given, so each case works on a fresh one and, after a refusal,
 * compares it with a copy taken before the call.
 */
#include "cursor/indexes/index_definition_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel {
namespace {

FieldDescriptor Field(std::int16_t number, const char* name, std::uint8_t type,
                      std::uint16_t declared = 0) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = declared;
  return field;
}

// Fills the leading key positions and leaves the rest at their default. A 0 among the numbers ends
// the key, as the case with {1, 0, 2} shows.
IndexDescriptor Index(const char* name, std::vector<std::int16_t> numbers, bool unique) {
  IndexDescriptor index;
  index.Name = name;
  index.Unique = unique;
  for (std::size_t i = 0; i < numbers.size(); ++i) index.FieldNumbers[i] = numbers[i];
  return index;
}

// No field has number 9, which the unknown-field case relies on.
const std::vector<FieldDescriptor> kFields = {
    Field(1, "Id", field_type::kInteger),
    Field(2, "Name", field_type::kString, 20),
    Field(3, "Notes", field_type::kBlob),
    Field(4, "Price", field_type::kBcd),
    Field(5, "Wide", field_type::kString, 335),   // key 336 + 1: a third of 1011
    Field(6, "Wider", field_type::kString, 336),  // one byte more
    Field(7, "Huge", field_type::kString, 4104),  // 4105 + 1: the largest key
    Field(8, "Huger", field_type::kString, 4105),
};

// `keySize` and `fieldCount` are compared only when `code` is KORVEL_NONE; refused cases carry
// zeros there.
struct RuleCase {
  const char* what;
  std::vector<std::int16_t> numbers;
  bool primary;
  bool unique;
  std::uint32_t pageSize;
  ErrorCode code;
  std::uint16_t keySize;
  std::uint8_t fieldCount;
};

// The sizes add up by field: an integer takes 4 + 1 = 5 bytes, the 20-character string 20 + 1 + 1
// = 22, so both give 27. A non-unique index adds a 4-byte suffix, hence 9 for one integer. That
// suffix is left out of the page limit: 337 passes and the key becomes 341.
TEST(AddedIndexRulesTest, KeySizeCountAndRefusals) {
  const std::vector<RuleCase> cases = {
      {"integer, unique", {1}, false, true, 1024, KORVEL_NONE, 5, 1},
      {"integer, non-unique adds the suffix", {1}, false, false, 1024, KORVEL_NONE, 9, 1},
      {"two fields", {1, 2}, false, true, 1024, KORVEL_NONE, 27, 2},
      {"primary is unique whatever it says", {2, 1}, true, false, 1024, KORVEL_NONE, 27, 2},
      {"RecordID and RecordHash", {-1, -2}, false, true, 1024, KORVEL_NONE, 22, 2},
      {"BCD keys as currency", {4}, false, true, 1024, KORVEL_NONE, 9, 1},
      {"a third of the payload", {5}, false, true, 1024, KORVEL_NONE, 337, 1},
      {"past a third of the payload", {6}, false, true, 1024, KORVEL_INVALIDKEY, 0, 0},
      {"past a third, suffix not counted", {5}, false, false, 1024, KORVEL_NONE, 341, 1},
      {"largest key", {7}, false, true, 16384, KORVEL_NONE, 4106, 1},
      {"past the largest key", {8}, false, true, 16384, KORVEL_INVALIDKEY, 0, 0},
      {"secondary without key fields", {}, false, true, 1024, KORVEL_INVALIDKEY, 0, 0},
      {"fields after a gap are not counted", {1, 0, 2}, false, true, 1024, KORVEL_NONE, 5, 1},
      {"BLOB key field", {1, 3}, false, true, 1024, KORVEL_SEARCHCOLREQD, 0, 0},
      {"unknown field", {9}, false, true, 1024, KORVEL_INVALIDIDXDESC, 0, 0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    IndexDescriptor index = Index("ByKey", c.numbers, c.unique);
    const IndexDescriptor before = index;
    std::string bad;
    EXPECT_EQ(CompleteAddedIndex(index, c.primary, kFields, c.pageSize, bad), c.code);
    if (c.code == KORVEL_NONE) {
      EXPECT_EQ(index.KeySize, c.keySize);
      EXPECT_EQ(index.KeyFieldCount, c.fieldCount);
      if (c.primary) {
        EXPECT_TRUE(index.Unique);
      }
    } else {
      EXPECT_EQ(index, before) << "a refused definition is left as given";
    }
    // A BLOB field is reported by its name; an unknown field has none, so its number is reported
    // as text.
    if (c.code == KORVEL_SEARCHCOLREQD) {
      EXPECT_EQ(bad, "Notes");
    }
    if (c.code == KORVEL_INVALIDIDXDESC) {
      EXPECT_EQ(bad, "9");
    }
  }
}

TEST(AddedIndexRulesTest, AllKeyFieldsCount) {
  IndexDescriptor index;
  index.Unique = false;
  // Every position is filled, so no 0 marks the end and the count must stop at the array's size.
  // At 5 bytes each, 128 fields give 640, and the non-unique suffix makes 644.
  index.FieldNumbers.fill(-1);  // 128 RecordIDs: 640 bytes
  std::string bad;
  ASSERT_EQ(CompleteAddedIndex(index, false, kFields, 4096, bad), KORVEL_NONE);
  EXPECT_EQ(index.KeyFieldCount, 128);
  EXPECT_EQ(index.KeySize, 644);
}

TEST(AddedIndexRulesTest, DisplayNameOfThePrimary) {
  const IndexDescriptor index = Index("ByName", {2}, true);
  EXPECT_EQ(AddedIndexDisplayName(index, true), "Primary");
  EXPECT_EQ(AddedIndexDisplayName(index, false), "ByName");
}

}  // namespace
}  // namespace korvel
