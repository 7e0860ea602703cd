// Optimise and copy end to end through cursors: a table with a unique
// primary index, two secondary indexes, a memo in the full-text index and a
// binary BLOB, changed by appends, modifies and deletes, then rebuilt or
// copied. Every record, RecordID, index key, word and BLOB must come out
// equal to a model of the table; free slots are gone after an optimise.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/tests/indexes_whole.h"
#include "cursor/tables/table_operations.h"
#include "expressions/exp_token.h"
#include "storage/session/data_session.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_table.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::ExpectIndexesWhole;
using testing::MakeField;

// Field numbers count from 1 in the order CreateClaim lists the fields; the copy test adds a sixth
// behind them.
constexpr std::int32_t kId = 1;
constexpr std::int32_t kName = 2;
constexpr std::int32_t kAmount = 3;
constexpr std::int32_t kNotes = 4;
constexpr std::int32_t kPic = 5;

// One expected row. The defaulted comparison covers every member, RecordID too, so comparing whole
// maps also shows a record that came back with a different RecordID.
struct TModelRow {
  std::int32_t Id = 0;
  std::string Name;
  std::int32_t Amount = 0;
  std::string Notes;
  std::vector<std::uint8_t> Pic;
  // Not known when the row is appended; it stays 0 until it is read back from the table.
  std::int32_t RecordID = 0;
  bool operator==(const TModelRow&) const = default;
};

class CursorRecordCopyTest : public ::testing::Test {
 protected:
  // The session is built on engine_, which is declared before it and so already exists here. The
  // engine is started before the directory is opened.
  CursorRecordCopyTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  ~CursorRecordCopyTest() override { session_->CloseDirectory(directory_, true); }

  // Returns a cursor that is named but not yet open, since OptimizeTable needs it closed and other
  // callers open it themselves. Without a directory it uses the fixture's own.
  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive = true,
                                      TDataDirectory* directory = nullptr) {
    auto cursor = std::make_unique<TDataCursor>(directory ? *directory : *directory_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  // Claim(Id, Name, Amount, Notes memo, Pic): primary on Id, "ByName"
  // unique, "ByAmount" not, the full-text index on Notes; 64-byte BLOB
  // blocks so that values take chains of several blocks.
  void CreateClaim() {
    TCreateTableInput input;
    input.Fields = {MakeField(kId, "Id", field_type::kInteger),
                    MakeField(kName, "Name", field_type::kString, 30),
                    MakeField(kAmount, "Amount", field_type::kInteger),
                    MakeField(kNotes, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
                    MakeField(kPic, "Pic", field_type::kBlob, 0, field_subtype::kGraphic)};
    input.BlobBlockSize = 64;
    input.Indexes[0].FieldNumbers[0] = kId;
    input.Indexes[0].Unique = true;
    input.SecondaryCount = 2;
    input.Indexes[1].Name = "ByName";
    input.Indexes[1].FieldNumbers[0] = kName;
    input.Indexes[1].Unique = true;
    input.Indexes[2].Name = "ByAmount";
    input.Indexes[2].FieldNumbers[0] = kAmount;
    // The full-text index has its own slot and is not counted in SecondaryCount, which stays at 2.
    input.Indexes[kFullTextSlot].FieldNumbers[0] = kNotes;
    // All-zero character sets and a null stop-word list leave the engine's default text parameters
    // in force.
    const TTextCharSet none{};
    Cursor("Claim")->CreateTable(input, false, nullptr, none, none);
  }

  // Gives 0 to 29 words, so some memos are empty and longer ones repeat words. None of the twelve
  // may be a stop word, because ModelWords expects each of them in the index.
  static std::string Words(std::mt19937& random) {
    static const char* const kWords[] = {"red",   "green", "blue",  "cat",   "mat", "sat",
                                         "ocean", "delta", "ridge", "amber", "fox", "lantern"};
    std::string text;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += ' ';
      text += kWords[random() % 12];
    }
    return text;
  }
  static std::vector<std::uint8_t> Noise(std::mt19937& random) {
    // About one value in three is empty and the others have 0 to 399 bytes. At 64 bytes a block,
    // 399 bytes need at least seven blocks.
    std::vector<std::uint8_t> bytes(random() % 3 == 0 ? 0 : random() % 400);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  }

  // Sets the row's values into the record; its BLOBs through mode-2
  // buffers left open for the write to post.
  static void Put(TDataCursor& cursor, std::uint8_t* record, const TModelRow& row) {
    cursor.SetFieldValue(kId, record, false, false, &row.Id);
    cursor.SetFieldValue(kName, record, false, false, row.Name.c_str());
    cursor.SetFieldValue(kAmount, record, false, false, &row.Amount);
    // The memo is turned into bytes first, so that both BLOB fields go through the same three
    // calls.
    for (const auto& [field, bytes] :
         {std::pair{kNotes, std::vector<std::uint8_t>(row.Notes.begin(), row.Notes.end())},
          std::pair{kPic, row.Pic}}) {
      (void)cursor.OpenBlob(field, record, false, false, false, TDataCursor::kBlobModeWrite);
      // Cuts the old value to nothing before writing. Otherwise a picture of 300 bytes replaced by
      // one of 40 could keep its old tail.
      cursor.TruncateBlob(field, record, false, 0);
      cursor.PutBlob(field, record, false, static_cast<std::int32_t>(bytes.size()), bytes.data(),
                     0);
    }
  }

  static std::vector<std::uint8_t> ReadBlob(TDataCursor& cursor, std::int32_t field,
                                            std::uint8_t* record) {
    // OpenBlob returns the length of the value, which sizes the buffer. An empty value skips
    // GetBlob, and the BLOB is freed in either case so that the next record starts without it.
    const std::int32_t size =
        cursor.OpenBlob(field, record, false, false, false, TDataCursor::kBlobModeRead);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    if (size > 0) {
      EXPECT_EQ(cursor.GetBlob(field, record, false, size, value.data(), 0), size);
    }
    cursor.FreeBlob(field, record, true, false);
    return value;
  }

  static TModelRow Get(TDataCursor& cursor, std::uint8_t* record) {
    TModelRow row;
    bool isNull = false;
    // Larger than the 30-character name needs. The null flag is not looked at, so the model makes
    // no difference between a null and an empty value.
    std::vector<char> name(64, 0);
    cursor.GetFieldValue(kId, record, isNull, &row.Id);
    cursor.GetFieldValue(kName, record, isNull, name.data());
    cursor.GetFieldValue(kAmount, record, isNull, &row.Amount);
    row.Name = name.data();
    const std::vector<std::uint8_t> notes = ReadBlob(cursor, kNotes, record);
    row.Notes.assign(notes.begin(), notes.end());
    row.Pic = ReadBlob(cursor, kPic, record);
    row.RecordID = TDataCursor::GetRecordID(record);
    return row;
  }

  // Stands the cursor (primary index current) on the record of `id`.
  static void Find(TDataCursor& cursor, std::int32_t id, std::vector<std::uint8_t>& record) {
    // The key is a whole record image in which only Id is set, the one field of the primary index.
    std::vector<std::uint8_t> key(cursor.RecordSize(), 0);
    cursor.SetFieldValue(kId, key.data(), false, false, &id);
    ASSERT_TRUE(cursor.FindKey(false, key.data(), record.data(), 0, false, 0)) << id;
  }

  // 240 appends, then a third deleted and a third of the rest modified (new
  // amount, memo and picture), in random order: free slots and freed BLOB
  // blocks behind.
  void Fill() {
    CreateClaim();
    auto cursor = Cursor("Claim", false);
    cursor->OpenCursor();
    // A fixed seed makes every run build the same table.
    std::mt19937 random(20261212);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (std::int32_t id = 1; id <= 240; ++id) {
      TModelRow row;
      row.Id = id;
      // Multiplying by 7919 modulo the prime 100003 gives each id its own number, as the unique
      // ByName index demands, yet not in id order: id 12 becomes Name95028 and id 13 becomes
      // Name2944.
      row.Name = "Name" + std::to_string((id * 7919) % 100003);
      // Only 50 amounts for 240 rows, so ByAmount is sure to hold equal keys.
      row.Amount = static_cast<std::int32_t>(random() % 50);
      row.Notes = Words(random);
      row.Pic = Noise(random);
      cursor->ClearRecordBuffer(record.data());
      Put(*cursor, record.data(), row);
      cursor->AppendRecord(record.data(), false, false, false, false, false);
      cursor->FreeAllBlobs(true);
      model_[id] = row;
    }
    // Find looks the key up in the current index, so the primary index has to be chosen first.
    cursor->SetIndexNumber(0);
    for (std::int32_t id = 1; id <= 240; ++id) {
      // 0 deletes, 1 modifies and 2 leaves the row alone, about a third of the ids each. The ids
      // are visited in ascending order; only the choice is random.
      const auto choice = random() % 3;
      if (choice == 0) {
        Find(*cursor, id, record);
        cursor->DeleteRecord(record.data(), false);
        model_.erase(id);
      } else if (choice == 1) {
        Find(*cursor, id, record);
        // The modify keeps the name, so the ByName key stays while the amount, the words and the
        // picture change.
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
        TModelRow& row = model_[id];
        row.Amount = static_cast<std::int32_t>(random() % 50);
        row.Notes = Words(random);
        row.Pic = Noise(random);
        Put(*cursor, record.data(), row);
        cursor->ModifyRecord(record.data(), true, false, false);
        cursor->FreeAllBlobs(true);
      }
    }
    // The RecordIDs as written.
    for (auto& [id, row] : model_) {
      // Done once all changes are over, when the model holds only the surviving rows.
      Find(*cursor, id, record);
      row.RecordID = TDataCursor::GetRecordID(record.data());
    }
    cursor->CloseCursor();
  }

  // The leaf entries (key, record) of a slot in key order.
  static std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> Leaves(
      TDataCursor& cursor, std::uint8_t slot) {
    return testing::TreeLeaves(cursor, slot);
  }

  // The full-text index as (word, RecordID) pairs: its keys name RecordIDs,
  // not slots, so they survive a rebuild unchanged.
  using TWords = std::set<std::pair<std::string, std::int32_t>>;
  static TWords WordKeys(TDataCursor& cursor) {
    TWords words;
    for (auto& [key, n] : Leaves(cursor, kFullTextSlot)) {
      std::string word;
      // The word starts at the fourth byte and ends at the first zero byte or at the end of the
      // key.
      for (std::size_t i = 3; i < key.size() && key[i] != 0; ++i) word += static_cast<char>(key[i]);
      const std::size_t at = key.size() - 4;
      // The last four bytes are the RecordID, high byte first, with the sign bit flipped so that
      // comparing bytes gives the order of signed numbers. RecordID 5 is stored as 80 00 00 05 and
      // the XOR turns it back into 5.
      const std::uint32_t raw = (std::uint32_t{key[at]} << 24) | (std::uint32_t{key[at + 1]} << 16) |
                                (std::uint32_t{key[at + 2]} << 8) | key[at + 3];
      // The set would hide a repeated entry, so each insertion is checked for being new.
      EXPECT_TRUE(words.emplace(word, static_cast<std::int32_t>(raw ^ 0x80000000u)).second)
          << word << " twice";
    }
    return words;
  }
  // What the model's memos give: each distinct word, upper-cased.
  TWords ModelWords(const std::map<std::int32_t, TModelRow>& rows) const {
    TWords words;
    for (const auto& [id, row] : rows) {
      std::string word;
      // The added space closes the last word: "red cat" gives RED at the first space and CAT at
      // the added one. Double or leading spaces give no empty words. A word repeated within a memo
      // enters the set once.
      for (const char c : row.Notes + " ") {
        if (c == ' ') {
          if (!word.empty()) words.emplace(word, row.RecordID);
          word.clear();
        } else {
          // The cast is needed because toupper is undefined for negative char values.
          word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
    }
    return words;
  }

  // The table's rows read through the primary index.
  static std::map<std::int32_t, TModelRow> Rows(TDataCursor& cursor) {
    std::map<std::int32_t, TModelRow> rows;
    cursor.SetIndexNumber(0);
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    // The loop ends at the first code other than KORVEL_NONE. An early error therefore shows up as
    // missing rows when the caller compares the map with the model.
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      const TModelRow row = Get(cursor, record.data());
      EXPECT_TRUE(rows.emplace(row.Id, row).second) << "Id " << row.Id << " twice";
    }
    return rows;
  }

  // Members are destroyed in reverse order, so the session goes before the temporary directory and
  // the engine it was built on.
  TDataEngine engine_;
  testing::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::map<std::int32_t, TModelRow> model_;
};

TEST_F(CursorRecordCopyTest, OptimiseKeepsEveryRecordKeyWordAndBlobAndDropsFreeSlots) {
  Fill();
  auto cursor = Cursor("Claim");
  cursor->OpenCursor();
  // Checks the model against the table before the optimise, so that a difference found later comes
  // from the rebuild and not from Fill.
  ASSERT_EQ(Rows(*cursor), model_);
  ASSERT_GT(cursor->GetPhysicalRecordCount(), cursor->GetRecordCount()) << "free slots to drop";
  const auto words = ModelWords(model_);
  ASSERT_FALSE(words.empty());
  // Taken before the rebuild, as appending the surviving records alone would not tell where the
  // old table's numbering had got to.
  const std::int32_t nextRecordID = cursor->GetNextRecordID();
  cursor->CloseCursor();

  // The cursor was closed above because an optimise requires that, and it is exclusive and
  // writable for the same reason.
  EXPECT_EQ(cursor->OptimizeTable("ByAmount", true), 0);

  cursor->OpenCursor();
  EXPECT_EQ(Rows(*cursor), model_);
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(model_.size()));
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), cursor->GetRecordCount());
  EXPECT_EQ(cursor->GetNextRecordID(), nextRecordID);
  // The expected words carry the RecordIDs from before the optimise, so this holds only if each
  // record kept its own.
  EXPECT_EQ(WordKeys(*cursor), words);
  ExpectIndexesWhole(*cursor);
  EXPECT_EQ(cursor->Table()->BlobFile().GetHeader().Prefix.FreeChainHead, 0)
      << "the new BLOB file has no freed blocks";
  // Read in ByAmount order, the records took slots in that order.
  std::int32_t previous = -1;
  // Walks the slots themselves, not an index. Every slot must be live here, and amounts may
  // repeat, so each has to be at least the one before; -1 lies below the smallest amount, 0.
  for (std::int32_t n = 1; n <= cursor->GetPhysicalRecordCount(); ++n) {
    TRecord* record = nullptr;
    ASSERT_TRUE(cursor->FetchRecord(n, false, record));
    // The bytes are copied out before the record is released, after which the buffer must not be
    // read.
    std::vector<std::uint8_t> image(record->Data(),
                                    record->Data() + cursor->Table()->GetRecordSize());
    cursor->ReleaseRecordBuffer(record);
    std::int32_t amount = 0;
    bool isNull = false;
    // The stored image is extended with zeros to the cursor's record size, since the field is read
    // through the cursor.
    image.resize(cursor->RecordSize(), 0);
    cursor->GetFieldValue(kAmount, image.data(), isNull, &amount);
    EXPECT_GE(amount, previous) << "slot " << n;
    previous = amount;
  }
  // Still a working table: a changed memo changes its words.
  cursor->CloseCursor();
}

// The copy reports its percentage each time it has moved on by the
// session's step (every percent with 100 steps), then 100 at the end.
TEST_F(CursorRecordCopyTest, OptimiseReportsProgressAtEachStep) {
  Fill();
  for (const std::uint16_t steps : {std::uint16_t{100}, std::uint16_t{4}}) {
    SCOPED_TRACE(steps);
    session_->SetProgressSteps(steps);
    auto cursor = Cursor("Claim");
    cursor->OpenCursor();
    const std::int32_t records = cursor->GetRecordCount();
    cursor->CloseCursor();
    // 100 steps give a step of 1 percent and 4 steps give 25.
    const std::int32_t step = 100 / steps;
    std::vector<std::int32_t> expected;
    std::int32_t reported = 0;
    for (std::int32_t n = 1; n <= records; ++n) {
      const std::int32_t percent = n * 100 / records;
      // Measured from the last percentage reported, not from fixed marks. Seven records with a
      // step of 25 would give 28, 57 and 85, as 100 is only 15 further on, and then the closing
      // 100. When the last record does earn a report, 100 is expected twice.
      if (percent - reported >= step) {
        expected.push_back(percent);
        reported = percent;
      }
    }
    expected.push_back(100);
    std::vector<std::int32_t> progress;
    // The lambda captures nothing; the vector it fills reaches it through the data pointer, so the
    // vector must outlive the optimise.
    cursor->SetProgressCallback(&progress, [](void* data, std::int32_t percent) {
      static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
    });
    // The second pass optimises a table that is already compact; the expected list depends on the
    // record count alone.
    EXPECT_EQ(cursor->OptimizeTable("", true), 0);
    EXPECT_EQ(progress, expected);
  }
}

TEST_F(CursorRecordCopyTest, CopyCarriesRecordsWordsBlobsAndComputedValues) {
  Fill();
  auto source = Cursor("Claim", false);
  source->OpenCursor();
  const auto words = ModelWords(model_);

  // A computed field over the memo: Label = Notes + "!".
  std::vector<TCursorFieldDef> defs;
  // The list installed below replaces the cursor's definitions, so the five stored fields have to
  // be in it ahead of the computed one.
  for (const auto& def : source->FieldDefs()) {
    TCursorFieldDef copy;
    copy.Descriptor = def.Descriptor;
    copy.QualifiedName = def.QualifiedName;
    copy.TableFieldNumber = def.TableFieldNumber;
    defs.push_back(std::move(copy));
  }
  const std::uint16_t stored = source->RecordSize();
  TCursorFieldDef label;
  // The longest memo, 29 words of seven letters with 28 spaces, has 231 characters. With the
  // exclamation mark that makes 232, well within 400.
  label.Descriptor = MakeField(6, "Label", field_type::kString, 400);
  label.Descriptor.StoredSize = 401;
  // The computed value lies directly behind the stored record, at the old record size, so it
  // overlaps no stored field.
  label.Descriptor.Offset = stored;
  label.Descriptor.Computed = true;
  // The expression tree is put together by hand: an addition with the column on the left and the
  // constant on the right. Types, size and field number are filled in here because no parser does
  // it.
  auto add = NewExpToken(nkBinaryOperator, ocAdd, "");
  add->DataType = field_type::kString;
  add->SetSize(401);
  auto notes = NewExpToken(nkColumnName, 0, "Notes");
  notes->ColumnName = "Notes";
  notes->FieldNumber = kNotes;
  notes->DataType = field_type::kBlob;
  notes->SubType = field_subtype::kMemo;
  add->SetLeft(std::move(notes));
  auto bang = NewExpToken(nkConstantValue, 0, "!");
  bang->SetStringValue("!");
  add->SetRight(std::move(bang));
  label.Expression = std::move(add);
  defs.push_back(std::move(label));
  // The record grows by 402 bytes, one more than the label's stored size of 401.
  source->InstallFieldDefinitions(std::move(defs), static_cast<std::uint16_t>(stored + 402));

  // The source is open and shared here, which a copy allows: NeedsOf asks only for a commit.
  source->CopyTable("", "Copy", true);
  source->CloseCursor();

  auto copy = Cursor("Copy", true);
  copy->OpenCursor();
  ASSERT_EQ(copy->FieldCount(), 6);
  // In the copy the label is an ordinary stored field, no longer computed.
  EXPECT_FALSE(copy->GetFieldDef(6).Descriptor.Computed);
  // Rows reads the five original fields and the RecordID; the label is checked separately below.
  EXPECT_EQ(Rows(*copy), model_);
  EXPECT_EQ(WordKeys(*copy), words);
  ExpectIndexesWhole(*copy);
  EXPECT_EQ(copy->GetPhysicalRecordCount(), copy->GetRecordCount());
  // The computed values were evaluated per record and stored.
  copy->SetIndexNumber(0);
  copy->SetToBegin();
  std::vector<std::uint8_t> record(copy->RecordSize());
  std::int32_t seen = 0;
  while (copy->GetNextRecord(record.data()) == KORVEL_NONE) {
    std::int32_t id = 0;
    bool isNull = false;
    copy->GetFieldValue(kId, record.data(), isNull, &id);
    std::vector<char> text(512, 0);
    copy->GetFieldValue(6, record.data(), isNull, text.data());
    EXPECT_EQ(std::string(text.data()), model_[id].Notes + "!") << id;
    ++seen;
  }
  // Without this count, a loop that read nothing would pass.
  EXPECT_EQ(seen, static_cast<std::int32_t>(model_.size()));
  copy->CloseCursor();
}

TEST_F(CursorRecordCopyTest, ACopyTakesOnlyTheRecordsInTheCursorsRange) {
  Fill();
  auto source = Cursor("Claim", false);
  source->OpenCursor();
  // The range applies to the current index, so ByAmount is selected before the key is set.
  source->SetIndexName("ByAmount");
  std::vector<std::uint8_t> low(source->RecordSize(), 0);
  std::vector<std::uint8_t> high(source->RecordSize(), 0);
  const std::int32_t from = 10;
  const std::int32_t to = 29;
  source->SetFieldValue(kAmount, low.data(), false, false, &from);
  source->SetFieldValue(kAmount, high.data(), false, false, &to);
  source->SetKeyRange(false, low.data(), 1, high.data(), 1);
  source->CopyTable("", "Part", true);
  source->CloseCursor();

  std::map<std::int32_t, TModelRow> expected;
  for (const auto& [id, row] : model_) {
    // Both ends belong to the range: amounts 10 and 29 are expected in the copy, 9 and 30 are not.
    if (row.Amount >= from && row.Amount <= to) expected[id] = row;
  }
  // The range must select some rows but not all; otherwise a copy that ignored it, or that took
  // nothing, could pass.
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), model_.size());
  auto part = Cursor("Part", true);
  part->OpenCursor();
  EXPECT_EQ(Rows(*part), expected);
  // Only words from the copied memos may appear; an index entry for a record outside the range
  // would fail here.
  EXPECT_EQ(WordKeys(*part), ModelWords(expected));
  ExpectIndexesWhole(*part);
  part->CloseCursor();
}

// A source whose unique index no longer tells two records apart (the name
// of one written over another's, straight into the data file): the new
// table cannot take both, so the optimise fails with 9729 and leaves the
// old table as it was, files and all.
TEST_F(CursorRecordCopyTest, ADuplicateUniqueKeyInTheSourceFailsTheOptimiseAndKeepsTheTable) {
  Fill();
  std::int64_t first = 0;
  std::int32_t recordSize = 0;
  std::int32_t nameOffset = 0;
  std::vector<std::int32_t> live;
  {
    auto cursor = Cursor("Claim");
    cursor->OpenCursor();
    // These three values place a field in the data file. They are read from the open table because
    // the file is edited directly once the table is closed.
    first = DataFirstBufferOffset(cursor->Table()->GetFieldCount());
    recordSize = cursor->Table()->GetRecordSize();
    nameOffset = cursor->GetStoredFieldDef(kName).Offset;
    // Two live slots are enough, so the search stops at the second. Freed slots are passed over,
    // since changing one would create no duplicate.
    for (std::int32_t n = 1; n <= cursor->GetPhysicalRecordCount() && live.size() < 2; ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(cursor->FetchRecord(n, false, record));
      if (record->GetStatus() == kRecordInUse) live.push_back(n);
      cursor->ReleaseRecordBuffer(record);
    }
    cursor->CloseCursor();
  }
  ASSERT_EQ(live.size(), 2u);
  // The table has to be let go before its file is read and written directly, or it might go on
  // working from buffers that lack the edit.
  directory_->ReleaseUnusedTables();
  const std::string data = dir_.file("Claim.dat");
  std::string bytes = testing::ReadWholeFile(data);
  const auto at = [&](std::int32_t n) {
    // Slots count from 1, so slot 3 begins two record sizes after the first record.
    return static_cast<std::size_t>(first + std::int64_t{n - 1} * recordSize + nameOffset);
  };
  // Replaces 31 bytes with 31 others, so the file keeps its length. Only the data file is changed;
  // the index file still holds two different name keys.
  bytes.replace(at(live[1]), 31, bytes.substr(at(live[0]), 31));
  testing::WriteWholeFile(data, bytes);
  // Taken after the edit, because what must survive the failed optimise is the table with the
  // duplicate in it.
  std::map<std::string, std::string> before;
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    before[ext] = testing::ReadWholeFile(dir_.file(std::string("Claim") + ext));
  }

  auto cursor = Cursor("Claim");
  EXPECT_EQ(testing::CodeOf([&] { (void)cursor->OptimizeTable("", true); }), KORVEL_KEYVIOL);
  directory_->ReleaseUnusedTables();
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    // Compared with == inside EXPECT_TRUE, so a failure does not print whole binary files.
    EXPECT_TRUE(testing::ReadWholeFile(dir_.file(std::string("Claim") + ext)) == before[ext])
        << ext << " changed";
  }
  std::vector<std::string> tables;
  directory_->GetTableNames(tables, false);
  EXPECT_EQ(tables, std::vector<std::string>{"Claim"}) << "the new table is gone again";
}

// Random appends, deletes and modifies (new names, amounts, memos and
// pictures) interleaved, then an optimise in a random order: every record
// and every index order must equal the model's sorted maps, verify must
// find every record hash and BLOB chain sound, and the rebuilt indexes
// must go on taking inserts and deletes.
class OptimiseModelTest : public CursorRecordCopyTest,
                          public ::testing::WithParamInterface<unsigned> {
 protected:
  static std::string NameFor(std::uint32_t n) {
    char text[16];
    // Six digits with leading zeros make text order equal to number order: 42 gives N000042. Only
    // the last six digits count, so 1234567 gives N234567, and two different inputs can give the
    // same name.
    std::snprintf(text, sizeof text, "N%06u", n % 1000000);
    return text;
  }
  // Ids in the order of an index, read through the cursor.
  static std::vector<std::int32_t> IdsInOrder(TDataCursor& cursor, const std::string& index) {
    cursor.SetIndexName(index);
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    std::vector<std::int32_t> ids;
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = false;
      std::int32_t id = 0;
      cursor.GetFieldValue(kId, record.data(), isNull, &id);
      ids.push_back(id);
    }
    return ids;
  }
  void ExpectModel(TDataCursor& cursor) {
    EXPECT_EQ(Rows(cursor), model_);
    EXPECT_EQ(cursor.GetRecordCount(), static_cast<std::int32_t>(model_.size()));
    std::map<std::string, std::int32_t> byName;
    std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> byAmount;
    for (const auto& [id, row] : model_) {
      byName[row.Name] = id;
      // Equal amounts are expected in RecordID order: with RecordIDs 12 and 5 under amount 7, the
      // record with 5 comes first. The RecordID in the key also keeps rows of equal amount from
      // overwriting each other.
      byAmount[{row.Amount, row.RecordID}] = id;
    }
    std::vector<std::int32_t> names;
    for (const auto& [name, id] : byName) names.push_back(id);
    std::vector<std::int32_t> amounts;
    for (const auto& [key, id] : byAmount) amounts.push_back(id);
    EXPECT_EQ(IdsInOrder(cursor, "ByName"), names);
    EXPECT_EQ(IdsInOrder(cursor, "ByAmount"), amounts);
    EXPECT_EQ(WordKeys(cursor), ModelWords(model_));
    ExpectIndexesWhole(cursor);
  }
  // The RecordIDs as written, read through the primary index.
  void TakeRecordIDs(TDataCursor& cursor) {
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.SetIndexNumber(0);
    // Must run after appends and before ExpectModel, which would otherwise compare new rows with a
    // RecordID of 0.
    for (auto& [id, row] : model_) {
      Find(cursor, id, record);
      row.RecordID = TDataCursor::GetRecordID(record.data());
    }
  }
  // A verification without findings; what it found goes to the output.
  bool Verifies() {
    // This is a separate exclusive cursor, so the tests close theirs before calling it.
    auto cursor = Cursor("Claim");
    std::vector<std::string> lines;
    cursor->SetStatusMessageCallback(&lines, [](void* data, const std::string& text) {
      static_cast<std::vector<std::string>*>(data)->push_back(text);
    });
    const bool clean = cursor->VerifyRepairTable(true, false, false, false);
    if (!clean) {
      for (const std::string& line : lines) ADD_FAILURE() << line;
    }
    return clean;
  }
};

TEST_P(OptimiseModelTest, EveryRecordAndIndexOrderMatchesTheModel) {
  CreateClaim();
  std::mt19937 random(GetParam());
  std::set<std::string> names;
  // Draws until the name is not in use, as ByName is unique. The set follows the names of the live
  // rows and keeps the new one at once.
  auto freshName = [&] {
    std::string name;
    do {
      name = NameFor(static_cast<std::uint32_t>(random()));
    } while (!names.insert(name).second);
    return name;
  };
  {
    auto cursor = Cursor("Claim", false);
    cursor->OpenCursor();
    cursor->SetIndexNumber(0);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    std::int32_t nextId = 1;
    for (int step = 0; step < 400; ++step) {
      const auto choice = random() % 10;
      // Choices 0 to 4 append, 5 and 6 delete, 7 to 9 modify: about 50, 20 and 30 percent. An
      // empty model always appends, since the other two need a row to work on.
      if (model_.empty() || choice < 5) {
        TModelRow row;
        row.Id = nextId++;
        row.Name = freshName();
        row.Amount = static_cast<std::int32_t>(random() % 20);
        row.Notes = Words(random);
        row.Pic = Noise(random);
        cursor->ClearRecordBuffer(record.data());
        Put(*cursor, record.data(), row);
        cursor->AppendRecord(record.data(), false, false, false, false, true);
        cursor->FreeAllBlobs(true);
        model_[row.Id] = row;
        continue;
      }
      auto it = model_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(random() % model_.size()));
      Find(*cursor, it->first, record);
      if (choice < 7) {
        cursor->DeleteRecord(record.data(), false);
        // A deleted row's name may be drawn again, so the unique index has to accept a key that
        // was removed before.
        names.erase(it->second.Name);
        model_.erase(it);
        continue;
      }
      ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
      TModelRow& row = it->second;
      // About half of the modifies also change the name, so ByName sees changed keys as well as
      // kept ones.
      if (random() % 2 == 0) {
        names.erase(row.Name);
        row.Name = freshName();
      }
      row.Amount = static_cast<std::int32_t>(random() % 20);
      row.Notes = Words(random);
      row.Pic = Noise(random);
      Put(*cursor, record.data(), row);
      cursor->ModifyRecord(record.data(), true, false, false);
      cursor->FreeAllBlobs(true);
    }
    TakeRecordIDs(*cursor);
    ExpectModel(*cursor);
    cursor->CloseCursor();
  }
  // Stops here if the table is already faulty, so that later findings point to the optimise.
  ASSERT_TRUE(Verifies());

  static const char* const kOrders[] = {"", "ByName", "ByAmount"};
  // The order comes from the same seeded generator, so each seed repeats its own choice; the empty
  // name is one of the three.
  const std::string order = kOrders[random() % 3];
  SCOPED_TRACE("optimised in order '" + order + "'");
  auto cursor = Cursor("Claim");
  EXPECT_EQ(cursor->OptimizeTable(order, true), 0);
  EXPECT_TRUE(Verifies()) << "record hashes, BLOB chains and keys as verify sees them";
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), cursor->GetRecordCount());
  // The RecordIDs are deliberately not read again first: the model still holds those from before
  // the optimise, and the rebuilt table must match them.
  ExpectModel(*cursor);

  // The rebuilt trees go on as any others: an append, a modify and a delete.
  std::vector<std::uint8_t> record(cursor->RecordSize());
  TModelRow added;
  // Higher than the 400 steps can reach, so the added row is the last one in the model.
  added.Id = 100000;
  added.Name = freshName();
  added.Amount = 7;
  added.Notes = "amber fox";
  cursor->ClearRecordBuffer(record.data());
  Put(*cursor, record.data(), added);
  cursor->AppendRecord(record.data(), false, false, false, false, true);
  cursor->FreeAllBlobs(true);
  model_[added.Id] = added;
  // With at least three rows, the one deleted, the one modified and the one just added are all
  // different.
  if (model_.size() > 2) {
    const std::int32_t gone = model_.begin()->first;
    cursor->SetIndexNumber(0);
    Find(*cursor, gone, record);
    cursor->DeleteRecord(record.data(), false);
    model_.erase(gone);
    // The last row is the one just added, so this is its neighbour, a row that went through the
    // rebuild.
    TModelRow& row = std::prev(model_.end(), 2)->second;
    Find(*cursor, row.Id, record);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), KORVEL_NONE);
    row.Amount = 3;
    row.Name = freshName();
    Put(*cursor, record.data(), row);
    cursor->ModifyRecord(record.data(), true, false, false);
    cursor->FreeAllBlobs(true);
  }
  TakeRecordIDs(*cursor);
  ExpectModel(*cursor);
  cursor->CloseCursor();
  EXPECT_TRUE(Verifies());
}

// Each seed is a test of its own with its own changes and optimise order, and a failing one can be
// run again alone.
INSTANTIATE_TEST_SUITE_P(Seeds, OptimiseModelTest, ::testing::Values(1u, 2u, 3u, 20261213u));

}  // namespace
}  // namespace korvel
