/*
 * Runs TTableDefinitionChecker over a definition that is valid as it stands, changed in one way
 * per case, and compares the error code that results. Check sends the whole Definition through
 * ValidateTableDefinition. The checker completes fields and indexes in place, so the same object
 * afterwards shows the sizes, names and offsets it filled in. The list from Cases serves two
 * tests: one compares codes, the other hands the accepted definitions on to the layout and
 * descriptor checks of the file headers. The remaining tests call the checker's methods directly,
 * for offsets, error details, computed fields and page sizes.
 */
#include "cursor/tables/table_definitions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::MakeField;

// Everything a table definition check takes, valid as it stands.
struct Definition {
  std::uint32_t LocaleId = 0;
  bool Encrypted = false;
  std::string Password;
  // Slot 0 is the primary index, secondary indexes follow from slot 1, and the full-text index
  // sits in kFullTextSlot without being counted in SecondaryCount.
  IndexDescriptorSet Indexes{};
  std::uint32_t SecondaryCount = 0;
  std::vector<FieldDescriptor> Fields = {
      MakeField(1, "Name", field_type::kString, 20),
      MakeField(2, "Amount", field_type::kInteger),
      MakeField(3, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
  };
  // Both sizes stay as a case wrote them. Check rounds only the values it passes on, so other
  // users of a Definition have to round again.
  std::int32_t BlobBlockSize = 512;
  std::int32_t IndexPageSize = 4096;

  // Fills the next secondary slot and returns it so that a case can change it further. The count
  // goes up first because slot 0 belongs to the primary index: the first call fills slot 1.
  // Entries of FieldNumbers beyond the given keys stay zero, which ends the key list.
  IndexDescriptor& AddSecondary(const std::string& name, std::initializer_list<std::int16_t> keys,
                                bool unique = true) {
    ++SecondaryCount;
    IndexDescriptor& index = Indexes.at(SecondaryCount);
    index.Name = name;
    index.Unique = unique;
    std::size_t i = 0;
    for (std::int16_t key : keys) index.FieldNumbers[i++] = key;
    return index;
  }
};

// Round the sizes up to a multiple of 8, as the create operation does first.
std::int32_t RoundUp8(std::int32_t size) {
  // Adding 7 and clearing the low three bits takes 1020 to 1027 and then to 1024, while a multiple
  // of 8 stays as it is. The refused page sizes 1000 and 16392 and block sizes 56 and 65544 are
  // such multiples, so they reach the checker unchanged.
  return (size + 7) & ~7;
}

// Turns the checker's exception into a plain code, with KORVEL_NONE for a normal return. The
// reference is not const because the checker writes its completed values into the definition,
// where Verify looks for them. Exceptions of other types pass through and fail the test.
ErrorCode Check(Definition& d) {
  TTableDefinitionChecker checker(GetDataEngine(), "Claim", "/db");
  try {
    checker.ValidateTableDefinition(d.LocaleId, d.Encrypted, d.Password, d.Indexes,
                                    d.SecondaryCount, d.Fields, RoundUp8(d.BlobBlockSize),
                                    RoundUp8(d.IndexPageSize));
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

// A string field long enough that one key on it (value + null flag) has
// exactly `keySize` bytes.
FieldDescriptor KeyOfSize(std::int16_t number, std::uint32_t keySize) {
  // bytes: stored size = declared size; key = stored size + 1
  return MakeField(number, "Wide" + std::to_string(number), field_type::kBytes,
                   static_cast<std::uint16_t>(keySize - 1));
}

// One row: Change alters a fresh valid Definition, Expected is the code Check must give, and Name
// appears in the trace of a failure.
struct DefinitionCase {
  const char* Name;
  std::function<void(Definition&)> Change;
  ErrorCode Expected;
  // Looks at the completed definition, so it is used only where Expected is KORVEL_NONE. Left
  // null, it is skipped.
  std::function<void(const Definition&)> Verify = nullptr;
};

// Built once on the first call and shared by both tests. The lambdas capture nothing, so a case
// can be applied again to another Definition with the same effect.
const std::vector<DefinitionCase>& Cases() {
  static const std::vector<DefinitionCase> cases = {
      {"valid as given", [](Definition&) {}, KORVEL_NONE},
      // Field names.
      {"recordid in any case", [](Definition& d) { d.Fields[1].Name = "recordid"; },
       KORVEL_INVALIDFIELDNAME},
      {"RecordHash", [](Definition& d) { d.Fields[1].Name = "  RECORDHASH "; },
       KORVEL_INVALIDFIELDNAME},
      {"leading digit", [](Definition& d) { d.Fields[1].Name = "1Amount"; },
       KORVEL_INVALIDFIELDNAME},
      {"empty name", [](Definition& d) { d.Fields[1].Name = "   "; }, KORVEL_INVALIDFIELDNAME},
      {"duplicate name after trimming", [](Definition& d) { d.Fields[2].Name = "  amount  "; },
       KORVEL_INVALIDFIELDNAME},
      {"duplicate name differing in the case of a z",
       [](Definition& d) {
         // The letter z is the last one a case folding range has to include; a range that stops
         // one short would see two different names here.
         d.Fields[1].Name = "Fuzz";
         d.Fields[2].Name = "FUZZ";
       },
       KORVEL_INVALIDFIELDNAME},
      {"underscore and high characters start names",
       [](Definition& d) {
         d.Fields[1].Name = "_Amount";
         // The hex escape ends at the t because t is no hex digit. A following letter from a to f
         // would be taken into the escape and change the character.
         d.Fields[2].Name = "\xC9tat";
       },
       KORVEL_NONE},
      {"name cut to 60 then compared",
       [](Definition& d) {
         // Both names have 61 characters and differ in the last one and in case. Cut to 60 they
         // are equal without regard to case, so the comparison must come after the cut.
         d.Fields[0].Name = std::string(60, 'A') + "x";
         d.Fields[1].Name = std::string(60, 'a') + "y";
       },
       KORVEL_INVALIDFIELDNAME},
      // Field types and sizes.
      {"wide string of 257",
       [](Definition& d) {
         // 257 wide characters need 514 bytes, more than the 512 that a plain string may have.
         d.Fields[0] = MakeField(1, "Name", field_type::kString, 257, field_subtype::kWideChar);
       },
       KORVEL_INVALIDFLDTYPE},
      {"wide string of 256",
       [](Definition& d) {
         // 256 wide characters take 512 bytes, and one more byte gives the stored size of 513.
         d.Fields[0] = MakeField(1, "Name", field_type::kString, 256, field_subtype::kWideChar);
       },
       KORVEL_NONE, [](const Definition& d) { EXPECT_EQ(d.Fields[0].StoredSize, 513); }},
      {"plain string of 512", [](Definition& d) { d.Fields[0].DeclaredSize = 512; }, KORVEL_NONE},
      {"plain string of 513", [](Definition& d) { d.Fields[0].DeclaredSize = 513; },
       KORVEL_INVALIDFLDTYPE},
      {"bytes of 0", [](Definition& d) { d.Fields[0] = MakeField(1, "B", field_type::kBytes, 0); },
       KORVEL_INVALIDFLDTYPE},
      {"type 0", [](Definition& d) { d.Fields[1].DataType = 0; }, KORVEL_INVALIDFLDTYPE},
      {"unknown type 13", [](Definition& d) { d.Fields[1].DataType = 13; }, KORVEL_INVALIDFLDTYPE},
      {"duplicate field number", [](Definition& d) { d.Fields[2].Number = 2; },
       KORVEL_INVALIDFLDTYPE},
      {"compression on a BLOB", [](Definition& d) { d.Fields[2].BlobCompression = 9; },
       KORVEL_NONE},
      {"compression 10", [](Definition& d) { d.Fields[2].BlobCompression = 10; },
       KORVEL_INVALIDFLDTYPE},
      {"compression on an integer", [](Definition& d) { d.Fields[1].BlobCompression = 1; },
       KORVEL_INVALIDFLDTYPE},
      {"computed field where none is allowed", [](Definition& d) { d.Fields[1].Computed = true; },
       KORVEL_INVALIDFLDTYPE},
      {"default that is no integer", [](Definition& d) { d.Fields[1].DefaultValue = "abc"; },
       KORVEL_INVALIDVCHKSTRUCT},
      {"maximum that is no integer", [](Definition& d) { d.Fields[1].MaxValue = "1.5"; },
       KORVEL_INVALIDVCHKSTRUCT},
      {"keyword default of a date",
       [](Definition& d) {
         d.Fields[1] = MakeField(2, "Day", field_type::kDate);
         // A keyword is accepted although it is not itself a date value, unlike the "abc" given to
         // an integer above.
         d.Fields[1].DefaultValue = "CURRENT_DATE";
       },
       KORVEL_NONE},
      {"record past 65534 bytes",
       [](Definition& d) {
         d.Fields.clear();
         // Each string stores 513 bytes and takes one more in the record, 514 in all. From offset
         // 25, 127 of them end at 65303 and the 128th passes 65534, so 130 are clearly too many
         // while the field count stays well within its limit.
         for (std::int16_t n = 1; n <= 130; ++n) {
           d.Fields.push_back(MakeField(n, "F" + std::to_string(n), field_type::kString, 512));
         }
       },
       KORVEL_RECTOOBIG},
      // Table settings.
      {"no fields", [](Definition& d) { d.Fields.clear(); }, KORVEL_FLDLIMIT},
      {"1025 fields",
       [](Definition& d) {
         d.Fields.clear();
         for (std::int16_t n = 1; n <= 1025; ++n) {
           // Small fields keep the record short, so that the number of fields is what gets refused
           // and not the record size.
           d.Fields.push_back(MakeField(n, "F" + std::to_string(n), field_type::kBoolean));
         }
       },
       KORVEL_FLDLIMIT},
      {"index page 1000", [](Definition& d) { d.IndexPageSize = 1000; }, KORVEL_INDEXLIMIT},
      {"index page 1020 rounds to 1024", [](Definition& d) { d.IndexPageSize = 1020; },
       KORVEL_NONE},
      {"index page 16392", [](Definition& d) { d.IndexPageSize = 16392; }, KORVEL_INDEXLIMIT},
      {"31st secondary index",
       [](Definition& d) {
         // All the indexes use the same key field, which is allowed; only their names have to
         // differ.
         for (int i = 1; i <= 31; ++i) d.AddSecondary("Ix" + std::to_string(i), {2});
       },
       KORVEL_INDEXLIMIT},
      {"30 secondary indexes",
       [](Definition& d) {
         for (int i = 1; i <= 30; ++i) d.AddSecondary("Ix" + std::to_string(i), {2});
       },
       KORVEL_NONE},
      {"BLOB block 56", [](Definition& d) { d.BlobBlockSize = 56; }, KORVEL_BLOBLIMIT},
      {"BLOB block 65544", [](Definition& d) { d.BlobBlockSize = 65544; }, KORVEL_BLOBLIMIT},
      {"BLOB block 64", [](Definition& d) { d.BlobBlockSize = 64; }, KORVEL_NONE},
      {"encrypted without password",
       [](Definition& d) {
         d.Encrypted = true;
         // Blanks alone count as no password.
         d.Password = "   ";
       },
       KORVEL_INVALIDPASSWORD},
      {"encrypted with 129 characters",
       [](Definition& d) {
         d.Encrypted = true;
         d.Password = std::string(129, 'p');
       },
       KORVEL_INVALIDPASSWORD},
      {"encrypted with 128 characters",
       [](Definition& d) {
         d.Encrypted = true;
         d.Password = std::string(128, 'p');
       },
       KORVEL_NONE},
      {"unknown locale", [](Definition& d) { d.LocaleId = 0x7777; }, KORVEL_CANNOTLOADLDDRV},
      {"password checked before the locale",
       [](Definition& d) {
         d.LocaleId = 0x7777;
         // Password stays empty, so both settings are wrong and the code tells which check runs
         // first.
         d.Encrypted = true;
       },
       KORVEL_INVALIDPASSWORD},
      // Indexes.
      {"index name starting with a digit", [](Definition& d) { d.AddSecondary("9Ix", {2}); },
       KORVEL_INVALIDINDEXNAME},
      {"empty index name", [](Definition& d) { d.AddSecondary("  ", {2}); },
       KORVEL_INVALIDINDEXNAME},
      {"duplicate index name",
       [](Definition& d) {
         d.AddSecondary("ByAmount", {2});
         // Differs from the first name by a leading blank and by case only, neither of which makes
         // an index name distinct.
         d.AddSecondary(" byamount", {1});
       },
       KORVEL_INDEXEXISTS},
      {"unknown key field", [](Definition& d) { d.AddSecondary("Ix", {7}); },
       KORVEL_INVALIDIDXDESC},
      {"key field after the end of the list",
       [](Definition& d) {
         IndexDescriptor& index = d.AddSecondary("Ix", {2});
         // Entry 0 holds field 2 and entry 1 is still zero, which ends the list. A number in entry
         // 2 is therefore an error and is not silently ignored, even though field 1 exists.
         index.FieldNumbers[2] = 1;
       },
       KORVEL_INVALIDIDXDESC},
      {"BLOB key field", [](Definition& d) { d.AddSecondary("Ix", {3}); }, KORVEL_SEARCHCOLREQD},
      {"338-byte key at page 1024",
       [](Definition& d) {
         d.IndexPageSize = 1024;
         // With the next case this pins the limit for a 1024-byte page from both sides: 337 bytes
         // pass, 338 do not. The index is unique, so nothing is added to the key size.
         d.Fields.push_back(KeyOfSize(4, 338));
         d.AddSecondary("Ix", {4});
       },
       KORVEL_INVALIDKEY},
      {"337-byte key at page 1024",
       [](Definition& d) {
         d.IndexPageSize = 1024;
         d.Fields.push_back(KeyOfSize(4, 337));
         d.AddSecondary("Ix", {4});
       },
       KORVEL_NONE, [](const Definition& d) { EXPECT_EQ(d.Indexes[1].KeySize, 337); }},
      {"key past 4106",
       [](Definition& d) {
         d.IndexPageSize = 16384;
         d.Fields.push_back(KeyOfSize(4, 512));
         // Nine parts of 512 bytes make 4608, past the limit, where eight would make 4096. The
         // page is set to 16384 so that a small page is not the reason for the refusal.
         d.AddSecondary("Ix", {4, 4, 4, 4, 4, 4, 4, 4, 4});
       },
       KORVEL_INVALIDKEY},
      {"non-unique integer key of size 9",
       [](Definition& d) { d.AddSecondary("ByAmount", {2}, false); }, KORVEL_NONE,
       [](const Definition& d) {
         // The integer takes 4 bytes and its null flag 1, and an index that is not unique adds
         // another 4.
         EXPECT_EQ(d.Indexes[1].KeySize, 9);
         EXPECT_EQ(d.Indexes[1].KeyFieldCount, 1);
       }},
      {"empty primary becomes RecordID of size 5",
       [](Definition& d) {
         // The settings made here have no meaning on a primary index without key fields, and they
         // must not keep it from becoming the default one.
         d.Indexes[0].Name = "Whatever";
         d.Indexes[0].Descending = true;
         d.Indexes[0].NoKeyCounts = true;
       },
       KORVEL_NONE,
       [](const Definition& d) {
         EXPECT_TRUE(IsDefaultPrimaryIndex(d.Indexes[0]));
         EXPECT_EQ(d.Indexes[0].KeySize, 5);
       }},
      {"primary on a field is unique and unnamed",
       [](Definition& d) {
         d.Indexes[0].Name = "P";
         d.Indexes[0].FieldNumbers[0] = 1;
         // The value -2 is not field 2 reversed: Amount would add 5 bytes to the key, but 17 are
         // expected below.
         d.Indexes[0].FieldNumbers[1] = -2;
       },
       KORVEL_NONE,
       [](const Definition& d) {
         EXPECT_TRUE(d.Indexes[0].Name.empty());
         EXPECT_TRUE(d.Indexes[0].Unique);
         // 22 is the stored size of Name, 21, plus its null flag.
         EXPECT_EQ(d.Indexes[0].KeySize, 22 + 17);
         EXPECT_EQ(d.Indexes[0].KeyFieldCount, 2);
       }},
      {"byte 515 cleared on the secondary indexes",
       [](Definition& d) { d.AddSecondary("Ix", {-1}).NoKeyCounts = true; }, KORVEL_NONE,
       [](const Definition& d) { EXPECT_FALSE(d.Indexes[1].NoKeyCounts); }},
      {"full-text index on a string and a memo",
       [](Definition& d) {
         // Only the field numbers are given; the name, key size, compression and flags checked
         // below come from the checker. A memo is allowed here, although a BLOB is refused as a
         // key of a secondary index.
         d.Indexes[kFullTextSlot].FieldNumbers[0] = 1;
         d.Indexes[kFullTextSlot].FieldNumbers[1] = 3;
       },
       KORVEL_NONE,
       [](const Definition& d) {
         const IndexDescriptor& text = d.Indexes[kFullTextSlot];
         EXPECT_EQ(text.Name, "Sys Text");
         EXPECT_EQ(text.KeySize, 68);
         EXPECT_EQ(text.Compression, kPackFull);
         EXPECT_TRUE(text.NoKeyCounts);
         EXPECT_EQ(text.KeyFieldCount, 2);
       }},
      {"full-text key field after the end of the list",
       [](Definition& d) {
         d.Indexes[kFullTextSlot].FieldNumbers[0] = 1;
         // Entry 1 is left zero, so the rule against numbers after the end of the list holds for
         // this slot too.
         d.Indexes[kFullTextSlot].FieldNumbers[2] = 3;
       },
       KORVEL_INVALIDIDXDESC},
      {"full-text index on an integer",
       [](Definition& d) { d.Indexes[kFullTextSlot].FieldNumbers[0] = 2; }, KORVEL_SEARCHCOLREQD},
      {"full-text index on an unknown field",
       [](Definition& d) { d.Indexes[kFullTextSlot].FieldNumbers[0] = 9; }, KORVEL_INVALIDIDXDESC},
      {"full-text index on RecordID",
       [](Definition& d) { d.Indexes[kFullTextSlot].FieldNumbers[0] = -1; }, KORVEL_INVALIDIDXDESC},
      {"no full-text fields leave the slot empty",
       [](Definition& d) { d.Indexes[kFullTextSlot].Name = "Sys Text"; }, KORVEL_NONE,
       [](const Definition& d) { EXPECT_EQ(d.Indexes[kFullTextSlot], IndexDescriptor{}); }},
  };
  return cases;
}

// Each case starts from its own Definition, so no change carries over, and EXPECT lets the
// remaining cases run after a mismatch.
TEST(TableDefinitionTest, EachCaseGivesItsCode) {
  for (const DefinitionCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    Definition d;
    c.Change(d);
    EXPECT_EQ(Check(d), c.Expected);
    if (c.Expected == KORVEL_NONE && c.Verify) c.Verify(d);
  }
}

// Whatever passes the check is a definition the file layer reads back as
// sound.
TEST(TableDefinitionTest, AcceptedDefinitionsAreSoundForTheFiles) {
  for (const DefinitionCase& c : Cases()) {
    if (c.Expected != KORVEL_NONE) continue;
    SCOPED_TRACE(c.Name);
    Definition d;
    c.Change(d);
    // The steps below need a completed definition, so a refusal here ends the test.
    ASSERT_EQ(Check(d), KORVEL_NONE);
    TableFileHeader header = NewDataFileHeader(GetDataEngine().SignatureDigest());
    header.IndexPageSize = RoundUp8(d.IndexPageSize);
    header.BlobBlockSize = RoundUp8(d.BlobBlockSize);
    // The layout has to be set in the header before ValidateFieldDescriptors compares the same
    // header with the fields.
    ASSERT_EQ(SetFieldLayout(header, d.Fields), KORVEL_NONE);
    EXPECT_EQ(ValidateFieldDescriptors(header, d.Fields), KORVEL_NONE);
    IndexFileHeader indexHeader = NewIndexFileHeader(GetDataEngine().SignatureDigest());
    // The narrowing loses nothing, since an accepted definition has at most 30 secondary indexes.
    indexHeader.SecondaryCount = static_cast<std::uint8_t>(d.SecondaryCount);
    EXPECT_EQ(ValidateIndexDescriptors(indexHeader, d.Indexes, d.Fields,
                                       static_cast<std::uint32_t>(header.IndexPageSize)),
              KORVEL_NONE);
  }
}

TEST(TableDefinitionTest, FieldsAreCompletedInPlace) {
  Definition d;
  d.Fields[0].Name = "  Name  ";
  // An integer has no declared size or decimals, so these values must be reset to 0 and not
  // refused.
  d.Fields[1].DeclaredSize = 99;
  d.Fields[1].DeclaredDecimals = 3;
  d.Fields.push_back(MakeField(4, "Price", field_type::kBcd));
  d.Fields[3].DeclaredDecimals = 2;
  ASSERT_EQ(Check(d), KORVEL_NONE);
  EXPECT_EQ(d.Fields[0].Name, "Name");
  EXPECT_EQ(d.Fields[0].StoredSize, 21);
  EXPECT_EQ(d.Fields[0].Offset, 25);
  EXPECT_EQ(d.Fields[1].DeclaredSize, 0);
  EXPECT_EQ(d.Fields[1].DeclaredDecimals, 0);
  EXPECT_EQ(d.Fields[1].StoredSize, 4);
  // Each field takes its stored size plus one byte. Name starts at 25 and takes 22, so Amount
  // starts at 47; Amount takes 5, so Notes starts at 52; Notes takes 9, so Price starts at 61.
  EXPECT_EQ(d.Fields[1].Offset, 25 + 22);
  EXPECT_EQ(d.Fields[2].StoredSize, 8);
  EXPECT_EQ(d.Fields[2].Offset, 25 + 22 + 5);
  EXPECT_EQ(d.Fields[3].StoredSize, 34);
  EXPECT_EQ(d.Fields[3].StoredDecimals, 2);
  EXPECT_EQ(d.Fields[3].Offset, 25 + 22 + 5 + 9);
}

TEST(TableDefinitionTest, ErrorsNameTheFieldAndIndex) {
  Definition d;
  d.Fields[1].Name = "2nd";
  try {
    TTableDefinitionChecker(GetDataEngine(), "Claim", "/db")
        .ValidateFieldDefinitions(true, d.Fields, false);
    // FAIL returns from the test, so the index half below does not run if the field half raised
    // nothing.
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorFieldName(), "2nd");
    EXPECT_EQ(error.ErrorTableName(), "Claim");
    EXPECT_EQ(error.ErrorDatabaseName(), "/db");
  }
  Definition p;
  p.Indexes[0].FieldNumbers[0] = 42;
  try {
    TTableDefinitionChecker(GetDataEngine(), "Claim", "/db")
        .ValidateIndexDefinitions(4096, p.Indexes, 0, p.Fields);
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDIDXDESC);
    // No field has the number 42, so the error carries the number as text where a field name would
    // stand. The primary index has no name of its own and is reported as "Primary".
    EXPECT_EQ(error.ErrorFieldName(), "42");
    EXPECT_EQ(error.ErrorIndexName(), "Primary");
  }
}

TEST(TableDefinitionTest, ComputedFieldsAreAllowedWithoutOffsets) {
  std::vector<FieldDescriptor> fields = {MakeField(1, "A", field_type::kInteger),
                                         MakeField(2, "Total", field_type::kInteger)};
  fields[0].Offset = 25;
  fields[1].Computed = true;
  fields[1].Offset = 777;
  TTableDefinitionChecker checker(GetDataEngine(), "Result", "/db");
  // With true as the last argument the computed field passes, while ValidateTableDefinition
  // refuses one.
  checker.ValidateFieldDefinitions(false, fields, true);
  EXPECT_EQ(fields[0].Offset, 25);
  EXPECT_EQ(fields[1].Offset, 777);  // placed by PlaceComputedFields
  // Placing starts at 32 and returns the end of the last computed field: 4 bytes stored plus one
  // make 37. The field that is not computed keeps its offset.
  EXPECT_EQ(checker.PlaceComputedFields(fields, 32), 32u + 5u);
  EXPECT_EQ(fields[1].Offset, 32);
}

TEST(TableDefinitionTest, ComputedFieldsPastTheOffsetRangeAreRefused) {
  // 200 computed strings of 512 characters would wrap 16-bit offsets back
  // into the stored record.
  std::vector<FieldDescriptor> fields;
  // At 514 bytes each the fields need 102800 bytes. ValidateFieldDefinitions still accepts them,
  // because the limit for computed fields is enforced when they are placed.
  for (std::int16_t n = 1; n <= 200; ++n) {
    fields.push_back(MakeField(n, "C" + std::to_string(n), field_type::kString, 512));
    fields.back().Computed = true;
  }
  TTableDefinitionChecker checker(GetDataEngine(), "Result", "/db");
  checker.ValidateFieldDefinitions(false, fields, true);
  const std::vector<FieldDescriptor> before = fields;
  try {
    (void)checker.PlaceComputedFields(fields, 64);
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_RECTOOBIG);
  }
  // A refused placement must leave every offset as it was, not just those of the fields that did
  // not fit.
  EXPECT_EQ(fields, before);
  // Exactly up to the limit is fine: 65534 - 64 bytes of fields.
  std::vector<FieldDescriptor> fit = {MakeField(1, "C", field_type::kBytes, 65534 - 64 - 1)};
  // This list does not go through ValidateFieldDefinitions, so the stored size is set by hand. 64
  // + 65469 + 1 gives exactly 65534, and one byte more is refused.
  fit[0].StoredSize = 65534 - 64 - 1;
  fit[0].Computed = true;
  EXPECT_EQ(checker.PlaceComputedFields(fit, 64), 65534u);
  fit[0].StoredSize += 1;
  EXPECT_THROW((void)checker.PlaceComputedFields(fit, 64), EKORVELEngineError);
}

// The expected page is the smallest of 4096, 8192 and 16384 that holds 16 keys: 16 x 256 is 4096,
// and 257 needs the next size. An index that is not unique adds 4 bytes, so its limit is already
// reached at 252.
TEST(TableDefinitionTest, IndexPageSizeFollowsTheLargestKey) {
  struct PageCase {
    std::uint32_t KeySize;
    bool Unique;
    std::int32_t Expected;
  };
  const PageCase cases[] = {
      {256, true, 4096},  {257, true, 8192}, {252, false, 4096},
      {253, false, 8192}, {512, true, 8192}, {513, true, 16384},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.KeySize);
    Definition d;
    d.Fields.push_back(KeyOfSize(4, c.KeySize));
    d.AddSecondary("Ix", {4}, c.Unique);
    // The stray name shows that this method also completes the empty primary index, without
    // ValidateTableDefinition having run.
    d.Indexes[0].Name = "x";
    TTableDefinitionChecker checker(GetDataEngine(), "Result", "/db");
    EXPECT_EQ(checker.ComputeIndexPageSize(d.Fields, d.Indexes, d.SecondaryCount), c.Expected);
    EXPECT_TRUE(IsDefaultPrimaryIndex(d.Indexes[0]));
  }
}

}  // namespace
}  // namespace korvel
