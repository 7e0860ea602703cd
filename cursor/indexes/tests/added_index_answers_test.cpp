// An index added to a filled table (its keys gathered, sorted and the tree
// built at once) answers like the same index kept key by key since the
// table was made: two tables get the same random appends and deletes, one
// with its secondary indexes from the start, the other has them added
// afterwards; every scan, FindKey (exact, nearest, partial) and key range
// of every index gives the same records, the trees pass their checks, and
// the table verifier finds nothing wrong with the added indexes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel::testing {
namespace {

// One index definition that both tables receive. `fields` holds field numbers in key order, and
// `name` serves twice: to define the index and later to select it on both cursors.
struct TIndexCase {
  const char* name;
  std::vector<std::int16_t> fields;
  bool unique;
  bool descending;
  bool caseInsensitive;
  std::uint8_t compression;
};

// The numbers refer to the fields that `Make` declares: 1 Id, 2 Name, 3 Code. ById is the one
// unique index here, so the test must append distinct Ids. ByCodeName is the one with two fields,
// which the one-field searches below depend on.
const std::vector<TIndexCase>& IndexCases() {
  static const std::vector<TIndexCase> cases = {
      {"ByName", {2}, false, false, false, kPackNone},
      {"ByNameNoCase", {2}, false, false, true, kPackFull},
      {"ByCodeDesc", {3}, false, true, false, kPackLeading},
      {"ById", {1}, true, false, false, kPackTrailing},
      {"ByCodeName", {3, 2}, false, false, false, kPackFull},
  };
  return cases;
}

// Both tables build their definitions here, so a difference in answers can come only from how the
// keys got into the tree. The direction goes on the index and on each of its key fields; positions
// past the last key field keep their default.
IndexDescriptor Described(const TIndexCase& c) {
  IndexDescriptor index = Definition(c.name, c.fields, c.unique);
  index.Descending = c.descending;
  index.CaseInsensitive = c.caseInsensitive;
  index.Compression = c.compression;
  for (std::size_t i = 0; i < c.fields.size(); ++i) index.FieldDescending[i] = c.descending;
  return index;
}

class AddedIndexAnswersTest : public CursorFixture, public ::testing::Test {
 protected:
  // Makes and opens a table with the same three fields either way. With indexes, the descriptors
  // are part of the definition before any row exists, so each append writes their keys; without,
  // the caller adds them later.
  std::unique_ptr<TDataCursor> Make(const std::string& name, bool withIndexes) {
    TTableDefinition definition;
    definition.IndexPageSize = 1024;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Code", field_type::kInteger)};
    if (withIndexes) {
      std::string bad;
      for (const TIndexCase& c : IndexCases()) {
        IndexDescriptor index = Described(c);
        // Fills in the key size and field count before the descriptor joins the definition. The
        // page size passed must equal IndexPageSize above, because the largest allowed key depends
        // on it. A refusal throws, since a gtest ASSERT cannot be used in a function that returns
        // a value.
        if (CompleteAddedIndex(index, false, definition.Fields, 1024, bad) != KORVEL_NONE)
          throw std::runtime_error("index definition");
        definition.SecondaryIndexes.push_back(index);
      }
    }
    CreateTable(name, definition);
    auto cursor = NewCursor(name);
    // Set before the open, because adding an index later is refused with KORVEL_NEEDEXCLACCESS on
    // a cursor opened for shared use.
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    return cursor;
  }

  // An empty name is not stored at all: the field keeps what InitRecordBuffer gave it. `Image`
  // differs here, as it sets the name even when it is empty.
  static void AppendRow(TDataCursor& cursor, std::int32_t id, const std::string& name,
                        std::int32_t code) {
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(record.data());
    cursor.SetFieldValue(1, record.data(), false, true, &id);
    if (!name.empty()) cursor.SetFieldValue(2, record.data(), false, true, name.c_str());
    cursor.SetFieldValue(3, record.data(), false, true, &code);
    cursor.AppendRecord(record.data(), false, false, false, false, true);
  }

  // Deletes by physical number, which needs natural order. The cursor stays in natural order
  // afterwards, so a caller must select an index again before it searches or scans one.
  static void DeletePhysical(TDataCursor& cursor, std::int32_t n) {
    cursor.SetIndexNumber(kNaturalOrderSlot);
    cursor.GotoPhysicalRecord(n);
    cursor.FetchCurrentRecord(0);
    cursor.DeleteRecord(cursor.CurrentRecord(), false);
  }

  // Returns -1 for a null Id. The appended Ids lie between 0 and 100002, so -1 cannot be mistaken
  // for one of them.
  static std::int32_t IdOf(TDataCursor& cursor, const std::uint8_t* record) {
    std::int32_t id = 0;
    bool isNull = true;
    cursor.GetFieldValue(1, record, isNull, &id);
    return isNull ? -1 : id;
  }

  // The Ids of the cursor's index from its first record to its last.
  static std::vector<std::int32_t> Scan(TDataCursor& cursor) {
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) ids.push_back(IdOf(cursor, record.data()));
    return ids;
  }

  // A search record that starts as zeros and carries all three fields, so the same image serves
  // whichever index is current.
  static std::vector<std::uint8_t> Image(TDataCursor& cursor, std::int32_t id,
                                         const std::string& name, std::int32_t code) {
    std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
    cursor.SetFieldValue(1, image.data(), false, false, &id);
    cursor.SetFieldValue(2, image.data(), false, false, name.c_str());
    cursor.SetFieldValue(3, image.data(), false, false, &code);
    return image;
  }
};

// The two tables must see identical operations in identical order: the test compares physical
// record numbers as well as Ids, and those match only if each append and delete lands on the same
// slot in both.
TEST_F(AddedIndexAnswersTest, EveryQueryAnswersAsWithKeysAddedOneByOne) {
  auto keyed = Make("Keyed", true);
  auto added = Make("Added", false);
  std::mt19937 gen(2024);
  static const char* const kWords[] = {"alpha", "Alpha", "beta", "delta", "Delta", "gamma",
                                       "omega", "zeta", "", "Kappa", "kappa", "lambda"};
  // Takes the generator as a parameter so that rows and probes draw from separate fixed-seed
  // streams. The result is a word, with a number below 50 added about one time in three, such as
  // "beta17"; the mixed-case words give ByNameNoCase equal keys that ByName keeps apart.
  auto nameOf = [&](std::mt19937& g) {
    std::string name = kWords[g() % 12];
    if (g() % 3 == 0) name += std::to_string(g() % 50);
    return name;
  };
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 2500; ++i) {
    // 7919 and 100003 share no factor, so the 2500 Ids are distinct, as the unique ById needs, yet
    // not in ascending order: i = 12 gives 95028 and i = 13 gives 102947 - 100003 = 2944.
    const std::int32_t id = static_cast<std::int32_t>(i * 7919 % 100003);
    const std::string name = nameOf(gen);
    const auto code = static_cast<std::int32_t>(gen() % 40);
    AppendRow(*keyed, id, name, code);
    AppendRow(*added, id, name, code);
    ids.push_back(id);
  }
  // Free slots among the records, the same ones in both.
  for (std::int32_t n = 3; n <= 2500; n += 1 + static_cast<std::int32_t>(gen() % 9)) {
    DeletePhysical(*keyed, n);
    DeletePhysical(*added, n);
  }
  // Added after the deletes, so building the keys has to pass over free slots.
  for (const TIndexCase& c : IndexCases()) added->AddSecondaryIndex(Described(c), false);

  {
    TCursorIndexKeys keys(*added);
    for (std::int32_t s = 1; s <= added->Table()->GetIndexCount(); ++s) {
      SCOPED_TRACE(s);
      ASSERT_NO_THROW(keys.Tree(static_cast<std::uint8_t>(s)).CheckInvariants());
    }
  }

  std::mt19937 probes(77);
  for (const TIndexCase& c : IndexCases()) {
    SCOPED_TRACE(c.name);
    keyed->SetIndexName(c.name);
    added->SetIndexName(c.name);
    const std::vector<std::int32_t> scan = Scan(*keyed);
    ASSERT_EQ(Scan(*added), scan);
    // Two empty scans would also compare equal, so this keeps the comparison above from passing
    // without records.
    ASSERT_FALSE(scan.empty());

    for (int p = 0; p < 150; ++p) {
      // Even probes take the Id of an appended row, which may have been deleted since; odd ones
      // take any number in the Id range, so most of them match no row. Codes run to 43 while rows
      // stop at 39, which adds further misses.
      const std::int32_t id = p % 2 == 0 ? ids[probes() % ids.size()]
                                         : static_cast<std::int32_t>(probes() % 100003);
      const std::string name = nameOf(probes);
      const auto code = static_cast<std::int32_t>(probes() % 44);
      const bool nearest = p % 3 == 0;
      // The options overlap on purpose. For ByCodeName, probe 60 is divisible by 3, 4 and 5, so it
      // combines nearest, one key field and a partial length of 2. The partial length is used only
      // where Name is the last key field.
      const std::int32_t fieldCount = c.fields.size() > 1 && p % 4 == 0 ? 1 : 0;
      const std::uint16_t partial = p % 5 == 0 && c.fields.back() == 2 ? 2 : 0;
      std::vector<std::uint8_t> a(keyed->RecordSize(), 0);
      std::vector<std::uint8_t> b(added->RecordSize(), 0);
      // Both cursors start from the first record, so the place where the previous probe ended
      // cannot influence the result.
      keyed->SetToBegin();
      added->SetToBegin();
      const bool foundKeyed = keyed->FindKey(false, Image(*keyed, id, name, code).data(),
                                             a.data(), partial, nearest, fieldCount);
      const bool foundAdded = added->FindKey(false, Image(*added, id, name, code).data(),
                                             b.data(), partial, nearest, fieldCount);
      SCOPED_TRACE("probe " + std::to_string(p) + " " + name);
      ASSERT_EQ(foundAdded, foundKeyed);
      ASSERT_EQ(IdOf(*added, b.data()), IdOf(*keyed, a.data()));
      // Compared on a miss too, so the cursors must also agree on where a failed search leaves
      // them.
      ASSERT_EQ(added->CurrentPhysicalRecord(), keyed->CurrentPhysicalRecord());
    }

    for (int r = 0; r < 12; ++r) {
      const std::string low = nameOf(probes);
      const std::string high = low + "zz";
      const auto codeLow = static_cast<std::int32_t>(probes() % 40);
      const std::int32_t codeHigh = codeLow + static_cast<std::int32_t>(probes() % 10);
      auto range = [&](TDataCursor& cursor) {
        const std::int32_t idLow = ids[probes() % ids.size()];
        (void)idLow;
        const auto from = Image(cursor, 0, low, codeLow);
        const auto to = Image(cursor, 50000, high, codeHigh);
        cursor.SetKeyRange(false, from.data(), 1, to.data(), 1);
        // Scan and count are both taken while the range is set. Cancelling it afterwards gives the
        // next round and the next index the whole table again.
        std::vector<std::int32_t> inRange = Scan(cursor);
        const std::int32_t visible = cursor.VisibleRecordCount();
        cursor.CancelKeyRange();
        return std::make_pair(inRange, visible);
      };
      const auto expected = range(*keyed);
      ASSERT_EQ(range(*added), expected) << "range " << r;
    }
  }
  // Both cursors hold their tables exclusively, so they are closed before another cursor works on
  // "Added".
  keyed->CloseCursor();
  added->CloseCursor();

  TDataCursor verifier(*directory_);
  verifier.SetTableName("Added");
  EXPECT_TRUE(verifier.VerifyRepairTable(true, false, false, false));
}

}  // namespace
}  // namespace korvel::testing
