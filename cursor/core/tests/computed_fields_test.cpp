/*
 * Checks computed fields by installing hand-built expression trees on an open cursor, and checks
 * the reader that fills a column node from a record. A write to an input field is followed by a
 * read of the computed one, with no evaluation call between them. The reader is also called
 * directly, with a node whose field number picks the value and which receives the data, size and
 * null flag. Field definitions exist only while the cursor is open, so computed fields are
 * installed after OpenCursor and are gone after CloseCursor. The last test covers which offsets
 * and buffer sizes an install accepts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "expressions/exp_token.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

// Builds the trees node by node, so these tests do not depend on the expression parser.
class ComputedFieldsTest : public ::testing::Test, protected testing::CursorFixture {
 protected:
  // Claim(Id integer, Name string 20) opened, with two computed fields
  // after the stored record: Twice = Id * 2 and Label = Name + "!".
  std::unique_ptr<TDataCursor> OpenWithComputedFields() {
    // The cursor must be open before the definitions are copied, because the field list and the
    // record size used for placing the new fields come from the open table.
    CreateTable("Claim");
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    std::vector<TCursorFieldDef> defs;
    for (const auto& def : cursor->FieldDefs()) {
      TCursorFieldDef copy;
      copy.Descriptor = def.Descriptor;
      copy.QualifiedName = def.QualifiedName;
      copy.TableFieldNumber = def.TableFieldNumber;
      defs.push_back(std::move(copy));
    }
    std::uint16_t size = cursor->RecordSize();
    // Places each field at the running end of the record and moves that end on by the stored size
    // plus one byte. With a stored record of S bytes, Twice lies at S, Label at S + 5, and the
    // final size is S + 37. The order of the calls therefore fixes the layout.
    auto place = [&](FieldDescriptor field, std::uint16_t storedSize) {
      field.StoredSize = storedSize;
      field.Offset = size;
      field.Computed = true;
      size = static_cast<std::uint16_t>(size + storedSize + 1);
      TCursorFieldDef def;
      def.Descriptor = field;
      return def;
    };
    TCursorFieldDef twice = place(MakeField(3, "Twice", field_type::kInteger), 4);
    twice.Expression = Binary(ocMultiply, Column(1, "Id", field_type::kInteger, 4), IntegerConstant(2),
                              field_type::kInteger, 4);
    // Name holds at most 20 characters, so with the "!" it needs 21, well within Label's 30. The
    // sizes 21 and 31 count the closing zero.
    TCursorFieldDef label = place(MakeField(4, "Label", field_type::kString, 30), 31);
    label.Expression = Binary(ocAdd, Column(2, "Name", field_type::kString, 21), StringConstant("!"),
                              field_type::kString, 31);
    defs.push_back(std::move(twice));
    defs.push_back(std::move(label));
    // size is read only after both place calls, when it covers the stored record and both computed
    // fields.
    cursor->InstallFieldDefinitions(std::move(defs), size);
    return cursor;
  }

  // The reader finds the field by number; the name plays no part in it, as the width test below
  // shows by calling each of its columns "Text".
  static TExpTokenPtr Column(std::int16_t number, const std::string& name, std::uint8_t type,
                             std::int32_t size) {
    auto node = NewExpToken(nkColumnName, 0, name);
    node->ColumnName = name;
    node->FieldNumber = number;
    node->DataType = type;
    node->SetSize(size);
    return node;
  }
  static TExpTokenPtr IntegerConstant(std::int32_t value) {
    auto node = NewExpToken(nkConstantValue, 0, std::to_string(value));
    node->SetIntegerValue(value);
    return node;
  }
  static TExpTokenPtr StringConstant(const std::string& text) {
    auto node = NewExpToken(nkConstantValue, 0, text);
    node->SetStringValue(text);
    return node;
  }
  // Takes over both operands. The type and size given here describe the result, not the operands.
  static TExpTokenPtr Binary(TExpCode code, TExpTokenPtr left, TExpTokenPtr right,
                             std::uint8_t type, std::int32_t size) {
    auto node = NewExpToken(nkBinaryOperator, code, "");
    node->DataType = type;
    node->SetSize(size);
    node->SetLeft(std::move(left));
    node->SetRight(std::move(right));
    return node;
  }

  // A return of 0 may be a real zero or a NULL, so callers that care must look at isNull.
  static std::int32_t IntegerOf(TDataCursor& cursor, std::int32_t field, const std::uint8_t* r,
                                bool& isNull) {
    std::int32_t value = 0;
    cursor.GetFieldValue(field, r, isNull, &value);
    return value;
  }
  static std::string TextOf(TDataCursor& cursor, std::int32_t field, const std::uint8_t* r,
                            bool& isNull) {
    std::vector<char> text(600, 0);
    cursor.GetFieldValue(field, r, isNull, text.data());
    return std::string(text.data());
  }
};

TEST_F(ComputedFieldsTest, AComputedFieldFollowsWritesToItsInputs) {
  auto cursor = OpenWithComputedFields();
  ASSERT_TRUE(cursor->HasComputedFields());
  std::uint8_t* record = cursor->CurrentRecord();
  cursor->ClearRecordBuffer(record);
  bool isNull = false;
  // The values cover a positive, a negative, a zero and a large input: 21 gives 42 and -4 gives
  // -8. Zero matters most, since its double must be 0 and still not NULL.
  for (const std::int32_t id : {21, -4, 0, 1000000}) {
    cursor->SetFieldValue(1, record, false, false, &id);
    EXPECT_EQ(IntegerOf(*cursor, 3, record, isNull), id * 2) << id;
    EXPECT_FALSE(isNull);
  }
  const std::string name = "Smith";
  cursor->SetFieldValue(2, record, false, false, name.c_str());
  EXPECT_EQ(TextOf(*cursor, 4, record, isNull), "Smith!");
  // A NULL input: the column reads as empty text or zero.
  cursor->SetFieldValue(1, record, false, false, nullptr);
  EXPECT_EQ(IntegerOf(*cursor, 3, record, isNull), 0);
  cursor->SetFieldValue(2, record, false, false, nullptr);
  EXPECT_EQ(TextOf(*cursor, 4, record, isNull), "!");
  // Writing a computed field without force changes nothing.
  const std::int32_t other = 5;
  // Twice is 0 here from the NULL Id, so a 5 read back would mean that the write got through.
  cursor->SetFieldValue(3, record, false, false, &other);
  EXPECT_EQ(IntegerOf(*cursor, 3, record, isNull), 0);
  EXPECT_FALSE(cursor->InComputedEval());
  cursor->CheckInvariants();
}

TEST_F(ComputedFieldsTest, TheTreesGoWithTheDefinitionsAtClose) {
  auto cursor = OpenWithComputedFields();
  // Index 2 is Twice, the first definition after the stored Id and Name.
  EXPECT_TRUE(cursor->FieldDefs()[2].Expression != nullptr);
  cursor->CloseCursor();
  EXPECT_TRUE(cursor->FieldDefs().empty());
  EXPECT_FALSE(cursor->HasComputedFields());
  cursor->CheckInvariants();
  // Reopened: only the stored fields, no computed ones.
  cursor->OpenCursor();
  EXPECT_EQ(cursor->FieldCount(), 2);
  EXPECT_FALSE(cursor->HasComputedFields());
}

TEST_F(ComputedFieldsTest, TheReaderGivesThePseudoFieldsAndRefusesBlobColumns) {
  auto cursor = OpenWithComputedFields();
  std::uint8_t* record = cursor->CurrentRecord();
  cursor->ClearRecordBuffer(record);
  // The record ID lives in the record itself but is not among the field definitions; its reserved
  // field number leads the reader to it.
  TDataCursor::SetRecordID(record, 77);
  auto id = Column(kRecordIdFieldNumber, "RecordID", field_type::kInteger, 4);
  TDataCursor::ComputedFieldValue(cursor.get(), record, *id);
  std::int32_t value = 0;
  std::memcpy(&value, id->Value(), 4);
  EXPECT_EQ(value, 77);
  EXPECT_FALSE(id->IsNull);
  auto hash = Column(kRecordHashFieldNumber, "RecordHash", field_type::kBytes, 16);
  // The hash begins at byte 9 of the record, so this mark must come back as the first of its 16
  // bytes.
  record[9] = 0xAB;
  TDataCursor::ComputedFieldValue(cursor.get(), record, *hash);
  EXPECT_EQ(hash->DataSize(), 16);
  EXPECT_EQ(hash->Value()[0], 0xAB);
  // The null flag follows the field, whatever the node held before.
  auto name = Column(2, "Name", field_type::kString, 21);
  // Set to the opposite of what is expected. The cleared record has a NULL Name, so a reader that
  // left the flag alone would fail here; the Id node below does the same the other way round.
  name->IsNull = false;
  TDataCursor::ComputedFieldValue(cursor.get(), record, *name);
  EXPECT_TRUE(name->IsNull);
  EXPECT_EQ(name->DataSize(), 1);
  EXPECT_EQ(name->Value()[0], 0);
  const std::int32_t seven = 7;
  cursor->SetFieldValue(1, record, false, false, &seven);
  auto number = Column(1, "Id", field_type::kInteger, 4);
  number->IsNull = true;
  TDataCursor::ComputedFieldValue(cursor.get(), record, *number);
  EXPECT_FALSE(number->IsNull);
  std::memcpy(&value, number->Value(), 4);
  EXPECT_EQ(value, 7);
  cursor->SetFieldValue(1, record, false, false, nullptr);
  TDataCursor::ComputedFieldValue(cursor.get(), record, *number);
  EXPECT_TRUE(number->IsNull);
  // The table has no field 99 and it is not a pseudo field, so the reader must raise an error.
  // Which error is left open; what counts is that the evaluation flag is down again afterwards,
  // even though the call was left by an exception.
  auto unknown = Column(99, "Nothing", field_type::kInteger, 4);
  EXPECT_NE(CodeOf([&] { TDataCursor::ComputedFieldValue(cursor.get(), record, *unknown); }),
            KORVEL_NONE);
  EXPECT_FALSE(cursor->InComputedEval()) << "cleared on every exit";
}

// Text columns of every width read whole into the node, on both sides of
// the reader's on-stack room, and NULL reads as empty text.
TEST_F(ComputedFieldsTest, TheReaderGivesTextOfEveryWidthWhole) {
  // A text of w characters needs w + 1 bytes with its zero, so the neighbours 261 to 264 need 262
  // to 265. Stepping by one there catches an off-by-one in either the length or the terminator.
  const std::vector<std::uint16_t> widths = {1, 20, 261, 262, 263, 264, 400};
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "Id", field_type::kInteger)};
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Number 1 is Id, so the text at index i gets number i + 2: the first width becomes field 2,
    // the last field 8. The loop below uses the same sum.
    definition.Fields.push_back(MakeField(static_cast<std::int16_t>(i + 2),
                                          "Text" + std::to_string(i), field_type::kString,
                                          widths[i]));
  }
  CreateTable("Wide", definition);
  auto cursor = NewCursor("Wide");
  cursor->OpenCursor();
  std::vector<std::uint8_t> record(cursor->RecordSize());
  for (std::size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE(widths[i]);
    const auto field = static_cast<std::int16_t>(i + 2);
    std::string text(widths[i], 'a');
    // Cycling letters show up a shifted or shortened copy that a run of equal letters would hide.
    // At width 400 the last character is 'j', as 399 % 26 is 9.
    for (std::size_t c = 0; c < text.size(); ++c) text[c] = static_cast<char>('a' + c % 26);
    cursor->ClearRecordBuffer(record.data());
    cursor->SetFieldValue(field, record.data(), false, false, text.c_str());
    auto column = Column(field, "Text", field_type::kString, widths[i] + 1);
    TDataCursor::ComputedFieldValue(cursor.get(), record.data(), *column);
    EXPECT_FALSE(column->IsNull);
    ASSERT_EQ(column->DataSize(), static_cast<std::int32_t>(text.size()) + 1);
    // The length is given explicitly, so this compares the characters alone and the zero after
    // them is checked on its own in the next line.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(column->Value()), text.size()), text);
    EXPECT_EQ(column->Value()[text.size()], 0);
    cursor->SetFieldValue(field, record.data(), false, false, nullptr);
    // The node still holds the full text, so its size must shrink from the width plus one to 1.
    TDataCursor::ComputedFieldValue(cursor.get(), record.data(), *column);
    EXPECT_TRUE(column->IsNull);
    EXPECT_EQ(column->DataSize(), 1);
  }
  cursor->CloseCursor(false);
}

TEST_F(ComputedFieldsTest, TheCursorIsTheSourceOfItsTrees) {
  TTableDefinition definition;
  definition.LastAutoInc = 12;
  CreateTable("Claim", definition);
  auto cursor = NewCursor("Claim");
  // Given a name different from the table's, so that TableName can be seen to answer with the
  // display name.
  cursor->SetDisplayName("Claims");
  cursor->OpenCursor();
  TExpressionSource& source = *cursor;
  EXPECT_EQ(source.GetLastAutoIncValue(), 12);
  EXPECT_EQ(source.TableName(), "Claims");
  auto column = Column(1, "Id", field_type::kInteger, 4);
  // Nothing else is passed that could name a source, so the lookup has to reach the cursor through
  // the node's Owner.
  column->Owner = cursor.get();
  EXPECT_EQ(FindExpressionSource(*column, nullptr), &source);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

class FieldPlacementTest : public ::testing::Test, protected testing::CursorFixture {};

// Each case installs a single four-byte field and differs in where it lies and how large the
// buffer is said to be. An accepted install takes effect on the cursor, while a refused one must
// leave it as it was.
TEST_F(FieldPlacementTest, AFieldOutsideTheBufferOrAComputedFieldOnStoredDataIsRefused) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  // Kept from before the loop, since the accepted first case changes RecordSize and the later
  // offsets must still refer to the stored record.
  const std::uint16_t stored = cursor->RecordSize();
  struct Case {
    const char* what;
    std::uint16_t offset;
    std::uint16_t size;
    bool computed;
    std::uint32_t bufferSize;
    bool accepted;
  };
  // Four bytes plus the one extra need stored + 5, so the first case fits exactly and a buffer of
  // stored + 4 is one byte short. Offset 30 lies among the stored data, where a computed field
  // would overwrite it.
  const std::vector<Case> cases = {
      {"computed right after the record", stored, 4, true, stored + 5u, true},
      {"computed on stored data (a wrapped offset)", 30, 4, true, stored + 5u, false},
      {"past the buffer", stored, 4, true, stored + 4u, false},
      {"inside the prefix", 10, 4, false, stored, false},
      {"buffer over 65534", stored, 4, true, 65535u, false},
  };
  for (const auto& c : cases) {
    std::vector<TCursorFieldDef> defs(1);
    defs[0].Descriptor = MakeField(1, "Value", field_type::kInteger);
    defs[0].Descriptor.Offset = c.offset;
    defs[0].Descriptor.StoredSize = c.size;
    defs[0].Descriptor.Computed = c.computed;
    // Read anew for each case: after the accepted one the cursor has the new size, and the
    // refusals that follow are measured against that.
    const std::uint16_t before = cursor->RecordSize();
    const ErrorCode code = CodeOf([&] {
      // The narrowing cast loses nothing, as 65535, the largest size in the table, still fits in
      // 16 bits.
      cursor->InstallFieldDefinitions(std::move(defs), static_cast<std::uint16_t>(c.bufferSize));
    });
    if (c.accepted) {
      EXPECT_EQ(code, KORVEL_NONE) << c.what;
    } else {
      EXPECT_EQ(code, KORVEL_RECTOOBIG) << c.what;
      EXPECT_EQ(cursor->RecordSize(), before) << c.what << ": nothing changed";
    }
  }
}

}  // namespace
}  // namespace korvel
