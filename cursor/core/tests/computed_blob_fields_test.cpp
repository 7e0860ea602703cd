// Computed fields whose expressions read BLOB columns: the value comes
// through the BLOB access, a memo as text, a binary BLOB as its bytes,
// whether stored or still being edited in an open buffer.

#include <cstring>
#include <string>

#include "cursor/blobs/tests/blob_test_support.h"
#include "expressions/exp_token.h"

namespace korvel {
namespace {

using testing::BlobFixture;

// Works on one record of a small table, with Label installed behind the stored fields. record_ is
// a private copy of that record, wide enough for Label too, and the tests put it through write,
// post, free, re-read and evaluate steps.
class ComputedBlobFieldsTest : public BlobFixture {
 protected:
  static constexpr std::int32_t kLabel = 4;

  void SetUp() override {
    MakeTable(64);
    cursor_ = OpenClaim();
    n_ = Append(*cursor_, 1)[0];
    record_ = ReadRecord(*cursor_, n_);
    // A computed field after the stored ones: Label = Memo + "!".
    std::vector<TCursorFieldDef> defs;
    // The stored definitions must go back in along with the new one, as the install replaces the
    // whole list. Expression is left out of the copies, since stored fields have none.
    for (const auto& def : cursor_->FieldDefs()) {
      TCursorFieldDef copy;
      copy.Descriptor = def.Descriptor;
      copy.QualifiedName = def.QualifiedName;
      copy.TableFieldNumber = def.TableFieldNumber;
      defs.push_back(std::move(copy));
    }
    // Taken before the install, which changes RecordSize: Label has to start exactly where the
    // stored record ends.
    const std::uint16_t stored = cursor_->RecordSize();
    TCursorFieldDef label;
    label.Descriptor = testing::MakeField(kLabel, "Label", field_type::kString, 400);
    // 400 characters and the closing zero make 401 bytes. The field takes one byte more than its
    // StoredSize, hence the stored + 402 passed to the install below.
    label.Descriptor.StoredSize = 401;
    label.Descriptor.Offset = stored;
    label.Descriptor.Computed = true;
    auto add = NewExpToken(nkBinaryOperator, ocAdd, "");
    add->DataType = field_type::kString;
    add->SetSize(401);
    add->SetLeft(MemoColumn());
    auto bang = NewExpToken(nkConstantValue, 0, "!");
    bang->SetStringValue("!");
    add->SetRight(std::move(bang));
    label.Expression = std::move(add);
    defs.push_back(std::move(label));
    cursor_->InstallFieldDefinitions(std::move(defs), static_cast<std::uint16_t>(stored + 402));
    // The record was read before Label existed. Growing it keeps the stored bytes and gives Label
    // zeroed room, without which evaluation would write past the end.
    record_.resize(cursor_->RecordSize(), 0);
  }

  // No size is set on the node, because the reader sets it from the value it finds.
  static TExpTokenPtr MemoColumn() {
    auto node = NewExpToken(nkColumnName, 0, "Memo");
    node->ColumnName = "Memo";
    node->FieldNumber = kMemo;
    node->DataType = field_type::kBlob;
    node->SubType = field_subtype::kMemo;
    return node;
  }

  // Returns what the last evaluation left in record_, so call EvaluateComputedFields first. The
  // 500 zeroed bytes exceed Label's 401, so the text stays terminated.
  std::string Label() {
    std::vector<char> text(500, 0);
    bool isNull = false;
    cursor_->GetFieldValue(kLabel, record_.data(), isNull, text.data());
    return text.data();
  }

  static std::vector<std::uint8_t> Text(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }

  std::uint8_t* Rec() { return record_.data(); }

  std::unique_ptr<TDataCursor> cursor_;
  std::int32_t n_ = 0;
  std::vector<std::uint8_t> record_;
};

TEST_F(ComputedBlobFieldsTest, AMemoColumnReadsAsTextStoredOrBeingEdited) {
  // No value: the memo reads as empty text.
  cursor_->EvaluateComputedFields(Rec());
  EXPECT_EQ(Label(), "!");

  // A value long enough to span several 64-byte blocks, stored.
  const std::string text = "The quick brown fox jumps over the lazy dog, then over it again";
  // The sentence has 63 characters, so the doubled text has 126 and cannot fit in one block, yet
  // with the "!" it stays well inside Label's 400.
  WriteValue(*cursor_, kMemo, Rec(), Text(text + text));
  ASSERT_TRUE(Post(*cursor_, n_, Rec()));
  // With no buffer left open, the evaluation below has to fetch the stored value itself.
  cursor_->FreeAllBlobs(true);
  record_ = ReadRecord(*cursor_, n_);
  record_.resize(cursor_->RecordSize(), 0);
  cursor_->EvaluateComputedFields(Rec());
  EXPECT_EQ(Label(), text + text + "!");
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u) << "the reader frees what it opened";
  EXPECT_EQ(ReferenceIn(*cursor_, kMemo, Rec()).FirstBlock,
            ReferenceIn(*cursor_, kMemo, ReadRecord(*cursor_, n_).data()).FirstBlock)
      << "the stored reference is back in the record";

  // Being edited: the open buffer's value, not the stored one.
  WriteValue(*cursor_, kMemo, Rec(), Text("draft"));
  // The draft was never posted, so only the open buffer can supply it. The count of 1 afterwards
  // shows that evaluation leaves alone a buffer it did not open.
  cursor_->EvaluateComputedFields(Rec());
  EXPECT_EQ(Label(), "draft!");
  EXPECT_EQ(cursor_->OpenBlobCount(), 1u);
  cursor_->FreeAllBlobs(true);
  EXPECT_FALSE(cursor_->InComputedEval());
  cursor_->CheckBlobInvariants();
}

TEST_F(ComputedBlobFieldsTest, TheReaderGivesABinaryBlobWholeAndAMemoWithItsZero) {
  std::vector<std::uint8_t> bytes = Bytes(300, 5);
  bytes[10] = 0;  // a zero inside binary data is data
  WriteValue(*cursor_, kPic, Rec(), bytes);
  WriteValue(*cursor_, kMemo, Rec(), Text("abc"));
  ASSERT_TRUE(Post(*cursor_, n_, Rec()));
  cursor_->FreeAllBlobs(true);
  record_ = ReadRecord(*cursor_, n_);
  record_.resize(cursor_->RecordSize(), 0);

  auto pic = NewExpToken(nkColumnName, 0, "Pic");
  pic->FieldNumber = kPic;
  pic->DataType = field_type::kBlob;
  pic->SubType = field_subtype::kGraphic;
  // A binary value arrives with its exact length, 300 here, and no closing zero. The memo further
  // down counts its zero: "abc" gives 4.
  TDataCursor::ComputedFieldValue(cursor_.get(), Rec(), *pic);
  EXPECT_FALSE(pic->IsNull);
  ASSERT_EQ(pic->DataSize(), 300);
  EXPECT_EQ(std::memcmp(pic->Value(), bytes.data(), bytes.size()), 0);

  auto memo = MemoColumn();
  TDataCursor::ComputedFieldValue(cursor_.get(), Rec(), *memo);
  EXPECT_FALSE(memo->IsNull);
  ASSERT_EQ(memo->DataSize(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memo->Value())), "abc");
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);

  // Emptied: NULL, an empty text for the memo.
  WriteValue(*cursor_, kMemo, Rec(), {});
  (void)Post(*cursor_, n_, Rec());
  cursor_->FreeAllBlobs(true);
  record_ = ReadRecord(*cursor_, n_);
  record_.resize(cursor_->RecordSize(), 0);
  // The same node still holds "abc" from the read before, so its null flag must flip and its size
  // drop from 4 to 1.
  TDataCursor::ComputedFieldValue(cursor_.get(), Rec(), *memo);
  EXPECT_TRUE(memo->IsNull);
  EXPECT_EQ(memo->DataSize(), 1);
  EXPECT_EQ(memo->Value()[0], 0);
}

TEST_F(ComputedBlobFieldsTest, AValueReplacedByAnotherCursorIsReadAfresh) {
  WriteValue(*cursor_, kMemo, Rec(), Text("first"));
  ASSERT_TRUE(Post(*cursor_, n_, Rec()));
  cursor_->FreeAllBlobs(true);
  // This copy keeps the memo reference as it was when "first" was posted. The other cursor then
  // replaces the value, and evaluating from the old copy must still give the text now stored.
  std::vector<std::uint8_t> stale = ReadRecord(*cursor_, n_);
  stale.resize(cursor_->RecordSize(), 0);

  auto other = OpenClaim();
  std::vector<std::uint8_t> theirs = ReadRecord(*other, n_);
  WriteValue(*other, kMemo, theirs.data(), Text("second value"));
  ASSERT_TRUE(Post(*other, n_, theirs.data()));
  other->FreeAllBlobs(true);

  record_ = stale;
  cursor_->EvaluateComputedFields(Rec());
  EXPECT_EQ(Label(), "second value!");
}

}  // namespace
}  // namespace korvel
