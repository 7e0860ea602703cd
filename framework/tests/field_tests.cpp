// Fields' As... accessors by type, over the vector-backed data set: each
// value is checked in the engine's native form and through every accessor
// that type answers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "foundation/date_time.h"
#include "foundation/sql_literals.h"
#include "framework/db_errors.h"
#include "framework/tests/vector_data_set.h"

namespace korvel {
namespace {

using testing_framework::TColumn;
using testing_framework::TVectorDataSet;

// Holds one open data set with a column per field type and a record being inserted, so each test
// starts from an all-null record that accepts writes. Tests find fields by the short column names,
// and the sizes given here (10 for S, 5 for FC, 4 for BY) decide where values are cut or padded.
class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    dataSet_ = std::make_unique<TVectorDataSet>(
        nullptr, std::vector<TColumn>{{"S", ftString, 10},     {"FC", ftFixedChar, 5}, {"WS", ftWideString, 8},
                                      {"G", ftGuid, 38},       {"SI", ftSmallint},     {"I", ftInteger},
                                      {"AI", ftAutoInc},       {"W", ftWord},          {"LI", ftLargeint},
                                      {"B", ftBoolean},        {"F", ftFloat},         {"C", ftCurrency},
                                      {"BCD", ftBCD, 2},       {"D", ftDate},          {"T", ftTime},
                                      {"DT", ftDateTime},      {"BY", ftBytes, 4},     {"VB", ftVarBytes, 4},
                                      {"BL", ftBlob},          {"M", ftMemo},          {"GR", ftGraphic}});
    dataSet_->Open();
    // TVectorDataSet::SetFieldData refuses writes to data fields outside dsEdit and dsInsert, so
    // without the append the first setter would raise.
    dataSet_->Append();
  }

  TField* F(const char* name) { return dataSet_->FieldByName(name); }

  // Reads the field's stored bytes without an As... conversion, so a test can tell the storage
  // format from what an accessor makes of it. T must be as wide as the native value: std::int16_t
  // for B, std::int32_t for D.
  template <class T>
  T Native(const char* name) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(F(name)->DataSize()) + 1);
    EXPECT_TRUE(F(name)->GetData(data.data()));
    return LoadNative<T>(data.data());
  }

  std::unique_ptr<TVectorDataSet> dataSet_;
};

TEST_F(Fields, EachTypeGetsItsOwnClass) {
  struct TCase {
    const char* name;
    bool (*is)(TField*);
    TFieldType type;
  };
  // Pairs a column with the class its field must have and the type it must report. FC is declared
  // ftFixedChar but reports ftString, and the FixedChar() flag tells it from S. C is likewise
  // recognised by Currency().
  const TCase cases[] = {
      {"S", [](TField* f) { return dynamic_cast<TStringField*>(f) != nullptr; }, ftString},
      {"FC", [](TField* f) { return dynamic_cast<TStringField*>(f)->FixedChar(); }, ftString},
      {"WS", [](TField* f) { return dynamic_cast<TWideStringField*>(f) != nullptr; }, ftWideString},
      {"G", [](TField* f) { return dynamic_cast<TGuidField*>(f) != nullptr; }, ftGuid},
      {"SI", [](TField* f) { return dynamic_cast<TSmallintField*>(f) != nullptr; }, ftSmallint},
      {"I", [](TField* f) { return dynamic_cast<TIntegerField*>(f) != nullptr; }, ftInteger},
      {"AI", [](TField* f) { return dynamic_cast<TAutoIncField*>(f) != nullptr; }, ftAutoInc},
      {"W", [](TField* f) { return dynamic_cast<TWordField*>(f) != nullptr; }, ftWord},
      {"LI", [](TField* f) { return dynamic_cast<TLargeintField*>(f) != nullptr; }, ftLargeint},
      {"B", [](TField* f) { return dynamic_cast<TBooleanField*>(f) != nullptr; }, ftBoolean},
      {"F", [](TField* f) { return dynamic_cast<TFloatField*>(f) != nullptr; }, ftFloat},
      {"C", [](TField* f) { return dynamic_cast<TCurrencyField*>(f)->Currency(); }, ftCurrency},
      {"BCD", [](TField* f) { return dynamic_cast<TBCDField*>(f) != nullptr; }, ftBCD},
      {"D", [](TField* f) { return dynamic_cast<TDateField*>(f) != nullptr; }, ftDate},
      {"T", [](TField* f) { return dynamic_cast<TTimeField*>(f) != nullptr; }, ftTime},
      {"DT", [](TField* f) { return dynamic_cast<TDateTimeField*>(f) != nullptr; }, ftDateTime},
      {"BY", [](TField* f) { return dynamic_cast<TBytesField*>(f) != nullptr; }, ftBytes},
      {"VB", [](TField* f) { return dynamic_cast<TVarBytesField*>(f) != nullptr; }, ftVarBytes},
      {"BL", [](TField* f) { return dynamic_cast<TBlobField*>(f) != nullptr; }, ftBlob},
      {"M", [](TField* f) { return dynamic_cast<TMemoField*>(f) != nullptr; }, ftMemo},
      {"GR", [](TField* f) { return dynamic_cast<TGraphicField*>(f) != nullptr; }, ftGraphic},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.is(F(c.name)));
    EXPECT_EQ(F(c.name)->DataType(), c.type);
    // A new record is all nulls, whatever the type.
    EXPECT_TRUE(F(c.name)->IsNull());
    EXPECT_EQ(F(c.name)->AsString(), "");
    EXPECT_TRUE(F(c.name)->Value().IsNull());
  }
  // Every field of the set keeps its invariants (in its data set's list, a
  // size that is not negative).
  for (int i = 0; i < dataSet_->FieldCount(); ++i) dataSet_->Fields()[i]->CheckInvariants();
}

TEST_F(Fields, TextFieldsCutAndConvert) {
  F("S")->SetAsString("hello world!");
  EXPECT_EQ(F("S")->AsString(), "hello worl");
  EXPECT_THROW(F("S")->AsInteger(), EConvertError);
  // A number goes into a text field as its digits, so it reads back as -12 and Value() gives the
  // string, not an integer.
  F("S")->SetAsInteger(-12);
  EXPECT_EQ(F("S")->AsInteger(), -12);
  EXPECT_EQ(F("S")->Value(), TVariant("-12"));
  F("FC")->SetAsString("abcdefgh");
  EXPECT_EQ(F("FC")->AsString(), "abcde");
  F("S")->SetValue(TVariant::Null());
  EXPECT_TRUE(F("S")->IsNull());
}

// Runs one sequence of writes over each integer type; the order matters, since the refused write
// is checked against the low bound stored just before it. Bounds go in once as a number and once
// as text, so both setters are covered.
TEST_F(Fields, IntegerFieldsKeepTheirRange) {
  struct TCase {
    const char* name;
    std::int64_t low;
    std::int64_t high;
    int size;
  };
  const TCase cases[] = {{"SI", -32768, 32767, 2},
                         {"I", INT32_MIN, INT32_MAX, 4},
                         {"AI", INT32_MIN, INT32_MAX, 4},
                         {"W", 0, 65535, 2},
                         {"LI", INT64_MIN, INT64_MAX, 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TField* field = F(c.name);
    EXPECT_EQ(field->DataSize(), c.size);
    field->SetAsLargeInt(c.high);
    EXPECT_EQ(field->AsLargeInt(), c.high);
    EXPECT_EQ(field->AsString(), std::to_string(c.high));
    field->SetAsString(std::to_string(c.low));
    EXPECT_EQ(field->AsLargeInt(), c.low);
    // LI is left out because INT64_MAX + 1 overflows a signed 64-bit integer, which is undefined,
    // and no std::int64_t lies outside its range anyway.
    if (c.high < INT64_MAX) {
      try {
        field->SetAsLargeInt(c.high + 1);
        ADD_FAILURE() << "accepted a value above the range";
      } catch (const EDatabaseError& error) {
        // For SI this builds: 32768 is not a valid value for field 'SI'. The allowed range is
        // -32768 to 32767. The full text is compared, so a change of wording in the message fails
        // here.
        std::string expected = std::to_string(c.high + 1) + " is not a valid value for field '" + c.name +
                               "'. The allowed range is " + std::to_string(c.low) + " to " + std::to_string(c.high);
        EXPECT_EQ(error.what(), expected);
      }
      EXPECT_EQ(field->AsLargeInt(), c.low) << "a refused value changed the field";
    }
    field->SetAsFloat(2.5);  // half to even, as the platform stores floats
    EXPECT_EQ(field->AsInteger(), 2);
    // Text must be a number as a whole: 12x is refused, not read as 12. Empty text is no error but
    // clears the field.
    EXPECT_THROW(field->SetAsString("12x"), EConvertError);
    field->SetAsString("");
    EXPECT_TRUE(field->IsNull());
  }
  F("SI")->SetAsInteger(-300);
  EXPECT_EQ(Native<std::int16_t>("SI"), -300);
  EXPECT_EQ(F("SI")->Value().VarType(), TVarType::varInteger);
  // 1 << 40 is 1099511627776, past INT32_MAX, so the stored value keeps it whole while AsInteger
  // has to raise instead of dropping the high bits.
  F("LI")->SetAsLargeInt(std::int64_t{1} << 40);
  EXPECT_EQ(Native<std::int64_t>("LI"), std::int64_t{1} << 40);
  EXPECT_EQ(F("LI")->Value().VarType(), TVarType::varInt64);
  EXPECT_THROW(F("LI")->AsInteger(), EDatabaseError);
}

TEST_F(Fields, BooleanFieldTakesPrefixesOfItsWords) {
  // A leading part of True or False is enough and case doesn't count: "t" gives true, "FAL" gives
  // false. "x" starts neither word and is refused.
  F("B")->SetAsString("t");
  EXPECT_TRUE(F("B")->AsBoolean());
  EXPECT_EQ(Native<std::int16_t>("B"), 1);
  EXPECT_EQ(F("B")->AsString(), "True");
  F("B")->SetAsString("FAL");
  EXPECT_FALSE(F("B")->AsBoolean());
  EXPECT_EQ(F("B")->Value(), TVariant(false));
  EXPECT_THROW(F("B")->SetAsString("x"), EDatabaseError);
  try {
    F("B")->AsInteger();
    ADD_FAILURE();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Cannot access field 'B' as type Integer");
  }
}

TEST_F(Fields, FloatCurrencyAndBcd) {
  F("F")->SetAsString("2.75");
  EXPECT_DOUBLE_EQ(Native<double>("F"), 2.75);
  EXPECT_EQ(F("F")->AsString(), "2.75");
  EXPECT_EQ(F("F")->AsInteger(), 3);
  // Currency travels as an integer count of ten-thousandths: 2.75 is 27500, and 12345 below is
  // 1.2345.
  EXPECT_EQ(F("F")->AsCurrency(), 27500);
  EXPECT_THROW(F("F")->SetAsFloat(NAN), EDatabaseError);
  F("C")->SetAsCurrency(12345);
  EXPECT_DOUBLE_EQ(Native<double>("C"), 1.2345);
  // BCD at scale 2: the currency rounds half away from zero.
  F("BCD")->SetAsString("12.345");
  EXPECT_EQ(F("BCD")->AsCurrency(), 123500);
  EXPECT_EQ(F("BCD")->AsString(), "12.35");
  EXPECT_EQ(F("BCD")->Value(), TVariant::FromCurrency(123500));
  std::vector<std::uint8_t> raw(kBcdSize);
  ASSERT_TRUE(F("BCD")->GetData(raw.data()));
  EXPECT_EQ(BcdScale(LoadBcd(raw.data())), 2);
  F("BCD")->SetAsInteger(-7);
  EXPECT_EQ(F("BCD")->AsInteger(), -7);
}

TEST_F(Fields, DatesAndTimesAreStoredNatively) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 2, 29, day));
  std::int32_t ms = 0;
  ASSERT_TRUE(TryEncodeTime(13, 4, 5, 6, ms));
  // The one input holds a leap day and 13:04:05.006, so each field below has to pick out its own
  // part: D the day, T the milliseconds of the day, DT both.
  double dateTime = DateTimeFromParts(day, ms);

  F("D")->SetAsDateTime(dateTime);
  EXPECT_EQ(Native<std::int32_t>("D"), day);  // the time of day is dropped
  EXPECT_DOUBLE_EQ(F("D")->AsDateTime(), DateTimeFromParts(day, 0));
  std::string dateText = F("D")->AsString();
  F("D")->Clear();
  F("D")->SetAsString(dateText);
  EXPECT_EQ(Native<std::int32_t>("D"), day);

  F("T")->SetAsDateTime(dateTime);
  EXPECT_EQ(Native<std::int32_t>("T"), ms);
  std::string timeText = F("T")->AsString();
  F("T")->SetAsString(timeText);
  // Compared in whole seconds, 47045 for 13:04:05, so the test passes whether or not the text
  // keeps the 6 milliseconds.
  EXPECT_EQ(Native<std::int32_t>("T") / 1000, ms / 1000);

  F("DT")->SetAsDateTime(dateTime);
  // DT stores EncodeTimestamp's value rather than the date-time double; converting back may lose
  // the last digits, hence the tolerance below.
  EXPECT_DOUBLE_EQ(Native<double>("DT"), EncodeTimestamp(day, ms));
  EXPECT_NEAR(F("DT")->AsDateTime(), dateTime, 1e-9);
  EXPECT_EQ(F("DT")->Value().VarType(), TVarType::varDate);
  EXPECT_THROW(F("D")->SetAsString("not a date"), EConvertError);
}

TEST_F(Fields, BytesKeepTheirSize) {
  F("BY")->SetAsString("ab");
  // Two bytes in a four-byte field are filled up with zeros. The explicit length is needed because
  // a plain literal would end at its first zero.
  EXPECT_EQ(F("BY")->AsString(), std::string("ab\0\0", 4));
  TVariant value = F("VB")->Value();
  EXPECT_TRUE(value.IsNull());
  // Two items go in and four come out: {1, 255} reads back as 1, 255, 0, 0.
  F("VB")->SetValue(TVariant::ArrayOf({TVariant(std::uint8_t{1}), TVariant(std::uint8_t{255})}));
  TVariant bytes = F("VB")->Value();
  const auto& items = bytes.Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].ToInt64(), 255);
  EXPECT_EQ(items[3].ToInt64(), 0);
  EXPECT_THROW(F("VB")->SetValue(TVariant::ArrayOf({TVariant(300)})), EDatabaseError);
}

TEST_F(Fields, BlobsWriteThroughTheDataSetAndSurviveThePost) {
  F("I")->SetAsInteger(1);
  F("M")->SetAsString("memo text");
  F("BL")->SetAsString(std::string("\0\1\2", 3));
  EXPECT_EQ(F("M")->AsString(), "memo text");
  EXPECT_TRUE(dataSet_->Modified());
  // Until here the BLOBs sit in the data set's editBlobs_; the post copies them into the new row,
  // so the same read now comes from stored data.
  dataSet_->Post();
  EXPECT_EQ(F("M")->AsString(), "memo text");
  EXPECT_EQ(dynamic_cast<TBlobField*>(F("BL"))->BlobSize(), 3);
  EXPECT_TRUE(F("GR")->IsNull());
  dataSet_->Edit();
  F("M")->Clear();
  EXPECT_TRUE(F("M")->IsNull());
  // Cancel drops the pending BLOB change, so the posted text shows again, and puts the data set
  // back in browse state, where the write below must raise.
  dataSet_->Cancel();
  EXPECT_EQ(F("M")->AsString(), "memo text");
  EXPECT_THROW(F("M")->SetAsString("browse"), EDatabaseError);
}

TEST_F(Fields, ValidateRunsBeforeTheWriteAndCanRefuseIt) {
  // SetFieldData calls Validate before it touches the slot, so the exception leaves the field
  // null.
  F("I")->OnValidate = [](TField&) { throw EDatabaseError("refused"); };
  EXPECT_THROW(F("I")->SetAsInteger(5), EDatabaseError);
  EXPECT_TRUE(F("I")->IsNull());
  int changes = 0;
  F("S")->OnChange = [&](TField&) { ++changes; };
  F("S")->SetAsString("x");
  EXPECT_EQ(changes, 1);
}

TEST(FieldsWithoutData, AccessorsOutsideADataSetRaise) {
  TIntegerField field(nullptr);
  field.SetFieldName("Lonely");
  EXPECT_THROW(field.AsInteger(), EDatabaseError);
  EXPECT_THROW(field.SetAsInteger(1), EDatabaseError);
}

}  // namespace
}  // namespace korvel
