// Adding a unique index with purge-duplicates removes the later duplicates
// whole: besides their keys and slots, their BLOB chains go onto the free
// chain and their memo words leave the full-text index. What stays is
// untouched.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/blobs/tests/blob_test_support.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/indexes/index_definition_rules.h"

namespace korvel {
namespace {

using testing::BlobFixture;

// Field number of Code, the column the unique index is later built on.
constexpr std::int32_t kCode = 4;
// With 30 ids over 7 codes, ids 1 to 7 take each code once and ids 8 to 30 repeat them, so 7
// records stay and 23 go. The test relies on this split when it compares ids with kCodes.
constexpr int kRecords = 30;
constexpr int kCodes = 7;

// SetUp opens one exclusive cursor that all helpers share. MemoOf derives a memo from the id
// alone, so expected text and words can be recomputed at any time, while Live and Words read back
// what the table and the full-text index really hold.
class IndexPurgeExtrasTest : public BlobFixture {
 protected:
  // Claims(Id, Memo, Pic, Code) with the full-text index on Memo.
  void SetUp() override {
    TTableDefinition definition;
    // Small blocks make the pictures run over several: the largest, 260 bytes for id 30, needs at
    // least five.
    definition.BlobBlockSize = 64;
    definition.Fields = {testing::MakeField(1, "Id", field_type::kInteger),
                         testing::MakeField(kMemo, "Memo", field_type::kBlob, 0,
                                            field_subtype::kMemo),
                         testing::MakeField(kPic, "Pic", field_type::kBlob, 0,
                                            field_subtype::kGraphic),
                         testing::MakeField(kCode, "Code", field_type::kInteger)};
    IndexDescriptor words;
    words.Name = kFullTextIndexName;
    words.KeySize = kFullTextKeySize;
    words.Compression = kPackFull;
    words.NoKeyCounts = true;
    words.KeyFieldCount = 1;
    words.FieldNumbers[0] = kMemo;
    definition.TextIndex = words;
    CreateTable("Claims", definition);
    cursor_ = NewCursor("Claims");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
  }

  // The two letters after "id" make the first word unique to the record; the other words are
  // shared between records. Id 9 gives "idja blue ocean green mat red": 9 % 5 + 1 = 5 words at
  // places 2, 5, 1, 4 and 0. Steps of 3 modulo 7 never repeat a word within one memo.
  static std::string MemoOf(std::int32_t id) {
    static const char* const kWords[] = {"red", "green", "blue", "cat", "mat", "ocean", "fox"};
    std::string text = "id" + std::string(1, static_cast<char>('a' + id % 26)) +
                       std::string(1, static_cast<char>('a' + id / 26));
    for (int i = 0; i < id % 5 + 1; ++i) text += std::string(" ") + kWords[(id + i * 3) % 7];
    return text;
  }

  // Appends record id (Code id % kCodes) with a memo and a picture of a
  // few blocks.
  void Add(std::int32_t id) {
    std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
    cursor_->ClearRecordBuffer(record.data());
    const std::int32_t code = id % kCodes;
    cursor_->SetFieldValue(1, record.data(), false, false, &id);
    cursor_->SetFieldValue(kCode, record.data(), false, false, &code);
    const std::string memo = MemoOf(id);
    // Both BLOB values are written through the record buffer before the append, so the stored
    // record carries their references.
    WriteValue(*cursor_, kMemo, record.data(), std::vector<std::uint8_t>(memo.begin(), memo.end()));
    WriteValue(*cursor_, kPic, record.data(), Bytes(static_cast<std::size_t>(50 + id * 7), id));
    cursor_->AppendRecord(record.data(), false, false, false, false, false);
    cursor_->FreeAllBlobs(true);
  }

  // Live records by Id: (physical number, stored image).
  std::map<std::int32_t, std::pair<std::int32_t, std::vector<std::uint8_t>>> Live() {
    std::map<std::int32_t, std::pair<std::int32_t, std::vector<std::uint8_t>>> out;
    for (std::int32_t n = 1; n <= cursor_->GetPhysicalRecordCount(); ++n) {
      TRecord* record = nullptr;
      if (!cursor_->FetchRecord(n, false, record)) throw std::runtime_error("fetch");
      const bool live = record->GetStatus() == kRecordInUse;
      // The bytes are copied out before the buffer is released, and the release comes before the
      // status test so that skipped records are released too.
      std::vector<std::uint8_t> image(record->Data(),
                                      record->Data() + cursor_->Table()->GetRecordSize());
      cursor_->ReleaseRecordBuffer(record);
      if (!live) continue;
      // The stored record is padded with zeros to the cursor's own record size, which the field
      // and BLOB calls work on.
      image.resize(cursor_->RecordSize(), 0);
      std::int32_t id = 0;
      bool isNull = false;
      cursor_->GetFieldValue(1, image.data(), isNull, &id);
      out[id] = {n, image};
    }
    return out;
  }

  // The (word, RecordID) pairs of the full-text index, read from its leaves.
  std::set<std::pair<std::string, std::int32_t>> Words() {
    std::set<std::pair<std::string, std::int32_t>> words;
    for (const auto& [k, n] :
         testing::TreeLeaves(*cursor_, static_cast<std::uint8_t>(kFullTextSlot))) {
      const std::size_t size = k.size();
      std::string word;
      // The word starts at byte 3 of the key and ends at the first zero byte.
      for (std::size_t i = 3; i < size && k[i] != 0; ++i) word += static_cast<char>(k[i]);
      // The last four bytes hold the RecordID, high byte first with the sign bit flipped: 80 00 00
      // 09 reads as 0x80000009 and gives 9.
      const std::uint32_t raw = (std::uint32_t{k[size - 4]} << 24) |
                                (std::uint32_t{k[size - 3]} << 16) |
                                (std::uint32_t{k[size - 2]} << 8) | k[size - 1];
      words.emplace(word, static_cast<std::int32_t>(raw ^ 0x80000000u));
    }
    return words;
  }

  static std::set<std::pair<std::string, std::int32_t>> WordsOf(std::int32_t id,
                                                                std::int32_t recordId) {
    std::set<std::pair<std::string, std::int32_t>> words;
    std::string word;
    // The added space closes the last word, which would otherwise never be stored. Words are
    // compared in upper case.
    for (const char c : MemoOf(id) + " ") {
      if (c == ' ') {
        words.emplace(word, recordId);
        word.clear();
      } else {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return words;
  }

  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(IndexPurgeExtrasTest, PurgedDuplicatesLeaveNoChainsAndNoWords) {
  for (std::int32_t id = 1; id <= kRecords; ++id) Add(id);
  auto before = Live();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kRecords));
  // Starting with no free blocks means that whatever is on the chain later came from the purge.
  ASSERT_TRUE(FreeChain(*cursor_).empty());
  const std::int32_t blocks = cursor_->GetBlobBlockCount();

  // The first record of each code (lowest slot) stays; the others' chains
  // are what the purge must free.
  std::set<std::int32_t> purgedBlocks;
  std::set<std::pair<std::string, std::int32_t>> keptWords;
  std::map<std::int32_t, std::vector<std::uint8_t>> keptPics;
  for (auto& [id, entry] : before) {
    auto& image = entry.second;
    if (id <= kCodes) {
      // Pairing words with the RecordID matters because a kept and a purged record can share a
      // word such as "blue".
      const auto words = WordsOf(id, TDataCursor::GetRecordID(image.data()));
      keptWords.insert(words.begin(), words.end());
      keptPics[id] = ReadValue(*cursor_, kPic, image.data());
      continue;
    }
    // The chains must be collected now, since the purged records can no longer be read for their
    // references afterwards.
    for (const std::int32_t field : {kMemo, kPic}) {
      for (const std::int32_t b : Chain(*cursor_, ReferenceIn(*cursor_, field, image.data()).FirstBlock))
        purgedBlocks.insert(b);
    }
  }
  ASSERT_FALSE(purgedBlocks.empty());
  // Without this check, an index that never held the duplicates' words would pass the later
  // comparison.
  ASSERT_NE(Words(), keptWords) << "the duplicates' words are there before";

  IndexDescriptor byCode;
  byCode.Name = "ByCode";
  byCode.Unique = true;
  byCode.FieldNumbers[0] = kCode;
  cursor_->AddSecondaryIndex(byCode, true);

  const auto after = Live();
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kCodes));
  EXPECT_EQ(cursor_->GetRecordCount(), kCodes);
  EXPECT_EQ(Words(), keptWords);
  std::vector<std::int32_t> freed = FreeChain(*cursor_);
  EXPECT_EQ(std::set<std::int32_t>(freed.begin(), freed.end()), purgedBlocks);
  // The set above hides repeats, so the list's length is compared as well.
  EXPECT_EQ(freed.size(), purgedBlocks.size()) << "each block freed once";
  EXPECT_EQ(cursor_->GetBlobBlockCount(), blocks) << "freed, not cut off";
  for (auto [id, entry] : after) {
    // Together with the count of 7, this proves that exactly ids 1 to 7 remain, and it keeps the
    // keptPics lookup below from inserting an empty entry.
    ASSERT_LE(id, kCodes);
    const std::vector<std::uint8_t> memo = ReadValue(*cursor_, kMemo, entry.second.data());
    EXPECT_EQ(std::string(memo.begin(), memo.end()), MemoOf(id));
    EXPECT_EQ(ReadValue(*cursor_, kPic, entry.second.data()), keptPics[id]);
  }
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  cursor_->CheckBlobInvariants();
}

}  // namespace
}  // namespace korvel
