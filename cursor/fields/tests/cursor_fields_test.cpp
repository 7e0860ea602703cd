// The cursor's field operations over a real table: the face forwards to the
// record-buffer units with the table's counters and names.

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "cursor/core/data_cursor.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/data_session.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// Number, offset and stored size stay unset here. SetUp numbers the fields, and AssignRecordLayout
// needs those numbers before the table is created.
FieldDescriptor Def(const char* name, std::uint8_t type, std::uint8_t subType = 0,
                    std::uint16_t size = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

class CursorFieldsTest : public ::testing::Test {
 protected:
  // Builds the whole chain each test needs: engine, session, directory, table on disk, then an
  // open cursor. A fatal failure here makes gtest skip the test body, so tests may use cursor_
  // without a null check.
  void SetUp() override {
    engine_.StartEngine("korvel.lck");
    session_ = std::make_unique<TDataSession>(engine_);
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
    TTableDefinition definition;
    definition.Fields = {Def("Name", field_type::kString, 0, 10),
                         Def("Id", field_type::kInteger, field_subtype::kAutoInc),
                         Def("Amount", field_type::kInteger)};
    // Defaults and limits are given as text whatever the field's type, so the integer field Amount
    // has its minimum as "0".
    definition.Fields[0].DefaultValue = "none";
    definition.Fields[2].MinValue = "0";
    // Field numbers start at 1, which makes Name 1, Id 2 and Amount 3. The tests below use these
    // numbers directly.
    for (std::size_t i = 0; i < definition.Fields.size(); ++i)
      definition.Fields[i].Number = static_cast<std::int16_t>(i + 1);
    RecordLayout layout;
    ASSERT_EQ(AssignRecordLayout(definition.Fields, layout), KORVEL_NONE);
    TDataTable& table = directory_->CreateTable("Items", false, definition);
    // The handle from CreateTable is given back first, so the cursor opens the table by name, as
    // it would any existing one.
    directory_->CloseTable(&table, false, false, false, false);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("Items");
    cursor_->OpenCursor();
  }
  // The cursor works on a directory that belongs to the session, so it has to go before the
  // session does.
  void TearDown() override {
    cursor_.reset();
    session_.reset();
  }

  // Turns an engine error into its code, and a normal return into KORVEL_NONE. Other exception
  // types pass through and fail the test by themselves.
  template <class F>
  static ErrorCode CodeOf(F&& action) {
    try {
      action();
    } catch (const EKORVELEngineError& error) {
      return error.ErrorCode();
    }
    return KORVEL_NONE;
  }

  // Members are destroyed in reverse order, so the engine and the temporary directory outlive the
  // session that uses them, even when TearDown has not run.
  TDataEngine engine_;
  testing::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  // Not owned: it points into the session and is dangling once session_ is reset.
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(CursorFieldsTest, NewRecordTakesDefaultsAndValuesReadBack) {
  // The 0xCC filling makes sure that a default or a null flag read back below comes from
  // InitRecordBuffer and not from a buffer that was zero already.
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0xCC);
  cursor_->InitRecordBuffer(record.data());
  // Ten declared characters and the terminator.
  char text[11] = {};
  bool isNull = true;
  cursor_->GetFieldValue(1, record.data(), isNull, text);
  EXPECT_FALSE(isNull);
  EXPECT_STREQ(text, "none");
  // A null output pointer asks for the null flag alone. Amount has no default, so it starts as
  // null.
  cursor_->GetFieldValue(3, record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);

  const std::int32_t amount = 12;
  cursor_->SetFieldValue(3, record.data(), false, false, &amount);
  std::int32_t back = 0;
  cursor_->GetFieldValue(3, record.data(), isNull, &back);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(back, 12);
  // The stored field by number reads the same bytes.
  back = 0;
  cursor_->GetStoredFieldValue(3, record.data(), isNull, &back);
  EXPECT_EQ(back, 12);
  // An empty string is stored as null, so a string field cannot tell the two apart.
  cursor_->SetFieldValue(1, record.data(), false, false, "");
  cursor_->GetFieldValue(1, record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
}

TEST_F(CursorFieldsTest, DefinitionsByNumberAndName) {
  EXPECT_EQ(cursor_->GetTableFieldCount(), 3);
  EXPECT_EQ(cursor_->GetBlobFieldCount(), 0);
  EXPECT_EQ(cursor_->FieldDefByNumber(2).Descriptor.Name, "Id");
  // Name lookup ignores case: "amount" finds Amount, and "NAME" below finds Name.
  EXPECT_EQ(cursor_->FieldDefByName("amount").Descriptor.Number, 3);
  EXPECT_TRUE(cursor_->FieldExists("NAME"));
  // The pseudo fields RecordID and RecordHash belong to the table's side of the interface. The
  // cursor's own name lookup does not know them, while the Table... methods do.
  EXPECT_FALSE(cursor_->FieldExists("RecordID"));
  EXPECT_TRUE(cursor_->TableFieldExists("RecordID"));
  FieldDescriptor out;
  EXPECT_TRUE(cursor_->TableFieldDefByName("recordhash", out));
  EXPECT_EQ(out.Number, kRecordHashFieldNumber);
  EXPECT_EQ(cursor_->TableFieldDefByNumber(-1).Name, "RecordID");
  EXPECT_EQ(cursor_->StoredFieldDefByName("Amount")->Descriptor.Number, 3);
  try {
    (void)cursor_->FieldDefByNumber(9);
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OUTOFRANGE);
    // A failed lookup by number reports the number as text in place of a field name, together with
    // the cursor's table.
    EXPECT_EQ(error.ErrorFieldName(), "9");
    EXPECT_EQ(error.ErrorTableName(), "Items");
  }
  EXPECT_EQ(CodeOf([&] { (void)cursor_->FieldDefByName("nothing"); }), KORVEL_OUTOFRANGE);
  // Zero lies between the real fields, which start at 1, and the pseudo fields, which have
  // negative numbers, so it matches neither.
  EXPECT_EQ(CodeOf([&] { (void)cursor_->TableFieldDefByNumber(0); }), KORVEL_OUTOFRANGE);
}

TEST_F(CursorFieldsTest, FailedCheckRaisesWithTheFieldAndLeavesTheRecord) {
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  cursor_->InitRecordBuffer(record.data());
  const std::int32_t negative = -1;
  // The write itself accepts -1 although the minimum is 0. Limits are checked when the record is
  // validated, not when a field is set.
  cursor_->SetFieldValue(3, record.data(), false, false, &negative);
  // Taken after the bad value went in, so the comparison at the end shows that a failed validation
  // changes no byte, not even to undo that value.
  const std::vector<std::uint8_t> before = record;
  try {
    cursor_->ValidateRecordBuffer(record.data());
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_MINVALERR);
    EXPECT_EQ(error.ErrorFieldName(), "Amount");
    EXPECT_NE(std::string(error.what()).find("'Amount' in the table 'Items'"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(record, before);
}

TEST_F(CursorFieldsTest, NumberingFollowsTheTableCountersAcrossTheWrap) {
  // The counters hold the last number given, not the next one. Starting from 2147483646 the first
  // record gets 2147483647, the largest 32-bit signed value, and the second wraps to 1 instead of
  // going negative.
  cursor_->SetNextAutoInc(2147483646);
  cursor_->SetNextRecordID(2147483646);
  std::vector<std::int32_t> ids, autos;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
    cursor_->InitRecordBuffer(record.data());
    // Both numberings are called with false and then with true on the same record. Together such a
    // pair uses up one number, since four rounds must give four consecutive values.
    cursor_->AssignAutoIncValues(record.data(), false);
    cursor_->AssignRecordID(record.data(), false);
    cursor_->AssignAutoIncValues(record.data(), true);
    cursor_->AssignRecordID(record.data(), true);
    std::int32_t value = 0;
    bool isNull = true;
    cursor_->GetFieldValue(2, record.data(), isNull, &value);
    autos.push_back(value);
    // Number -1 reads the record ID through the ordinary field call, even though the cursor's name
    // lookup does not list that field.
    cursor_->GetFieldValue(-1, record.data(), isNull, &value);
    ids.push_back(value);
  }
  const std::vector<std::int32_t> expected = {2147483647, 1, 2, 3};
  EXPECT_EQ(autos, expected);
  EXPECT_EQ(ids, expected);
  // After the last record took 3 this still returns 3, in spite of the name: it is the counter as
  // it stands.
  EXPECT_EQ(cursor_->GetNextRecordID(), 3);
  EXPECT_EQ(cursor_->GetLastAutoIncValue(), 3);
}

TEST_F(CursorFieldsTest, HashAndBookmarkSize) {
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  cursor_->InitRecordBuffer(record.data());
  const std::int32_t size = static_cast<std::int32_t>(cursor_->GetRecordSize());
  // The hash starts at byte 25 and runs to the end of the record. The prefix before it holds the
  // record ID and the hash itself, so neither can influence the result.
  EXPECT_EQ(cursor_->ComputeRecordHash(record.data()),
            MD5Buffer(record.data() + 25, static_cast<std::size_t>(size) - 25));
  // Until an index is selected (navigation work) the bookmark is the
  // current index's key length; in natural order 4 bytes.
  EXPECT_EQ(cursor_->GetBookmarkSize(),
            cursor_->IsNaturalOrder() ? 4 : static_cast<std::int32_t>(cursor_->KeyLength()));
  // One byte more than a bookmark takes. That last byte must keep its 0xFF, which shows that
  // ClearBookmark stops at the bookmark's size.
  std::vector<std::uint8_t> mark(static_cast<std::size_t>(cursor_->GetBookmarkSize()) + 1, 0xFF);
  cursor_->ClearBookmark(mark.data());
  EXPECT_EQ(std::vector<std::uint8_t>(mark.begin(), mark.end() - 1),
            std::vector<std::uint8_t>(mark.size() - 1, 0));
  EXPECT_EQ(mark.back(), 0xFF);
}

}  // namespace
}  // namespace korvel
