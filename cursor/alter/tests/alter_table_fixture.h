/*
 * Builds a small table together with a model of its rows, and compares the two after a structure
 * change. Fill creates the table, writes it through a cursor and reads back the RecordIDs and
 * hashes into model_, so it has to run before the checks that use the model. A test then alters
 * the table, adjusts a copy of the model to what it expects, and ExpectTable reads the table again
 * through Rows and Get. The helpers reach the table through directory_ and close their cursor
 * before the next one opens it, since cursors are exclusive unless asked otherwise.
 */
#pragma once

// A Claim table for structure changes: Id (primary, unique), Name, Amount
// ("ByAmount", not unique, with repeated values), Notes (a memo in the
// full-text index, in chains of 64-byte blocks). Records are appended and
// some deleted through the cursor's write path, and a model keeps every
// live row with its RecordID and RecordHash. The checks compare a table
// with the model: rows and BLOBs, every index key, every word.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/alter/alter_table.h"
#include "cursor/btree/tests/tree_leaves.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/tests/indexes_whole.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

// Field numbers count from 1 and follow the order in ClaimDefinition, while the Fields vector
// counts from 0: Name is field 2 but Fields[1].
inline constexpr std::int32_t kClaimId = 1;
inline constexpr std::int32_t kClaimName = 2;
inline constexpr std::int32_t kClaimAmount = 3;
inline constexpr std::int32_t kClaimNotes = 4;

struct TClaimRow {
  std::int32_t Id = 0;
  std::string Name;
  bool AmountNull = false;
  std::int32_t Amount = 0;
  std::string Notes;
  std::int32_t RecordID = 0;
  TDigest Hash{};
  // Compares RecordID and Hash too, so a changed table must keep both to be equal. Tests whose new
  // definition changes the hash have to set it before comparing.
  bool operator==(const TClaimRow&) const = default;
};

// gtest prints rows with this when a comparison fails. The hash and AmountNull are not printed, so
// two rows that look the same in the message may differ in those.
inline std::ostream& operator<<(std::ostream& out, const TClaimRow& row) {
  return out << "{" << row.Id << ", " << row.Name << ", " << row.Amount << ", '" << row.Notes
             << "', id " << row.RecordID << "}";
}

// The data-loss callback's script: one answer per question (the last one
// repeats), and what it was asked.
struct TLossAnswers {
  struct TAnswer {
    bool ContinueOn = true;
    bool StopAsking = false;
  };
  // Starts with one default answer, which continues at each question. It must not become empty,
  // because Routine takes the last index as size() - 1.
  std::vector<TAnswer> Answers{{}};
  std::vector<std::pair<std::int32_t, std::string>> Calls;

  // The engine gets this static function and a pointer to the object, which therefore has to
  // outlive the AlterTable call.
  static void Routine(void* data, std::int32_t cause, const std::string& context,
                      bool& continueOn, bool& stopAsking) {
    auto* self = static_cast<TLossAnswers*>(data);
    EXPECT_TRUE(continueOn) << "each question starts with continue set";
    // Taken before the call is recorded, so the first question gets Answers[0]. With three answers
    // the fifth question has min(4, 2) = 2 and gets the last one again.
    const std::size_t i = std::min(self->Calls.size(), self->Answers.size() - 1);
    self->Calls.emplace_back(cause, context);
    continueOn = self->Answers[i].ContinueOn;
    stopAsking = self->Answers[i].StopAsking;
  }
};

class AlterTableFixture : public ::testing::Test {
 protected:
  AlterTableFixture() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // Closes whatever directory_ points to at the end of the test, so a test that redirects it must
  // put the original back first.
  ~AlterTableFixture() override { session_->CloseDirectory(directory_, true); }

  // The cursor comes back closed and tied to the current directory_; pointing directory_ at
  // another database moves Fill and ExpectTable there as well.
  std::unique_ptr<TDataCursor> Cursor(bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("Claim");
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  static TCreateTableInput ClaimDefinition() {
    TCreateTableInput input;
    input.Fields = {MakeField(kClaimId, "Id", field_type::kInteger),
                    MakeField(kClaimName, "Name", field_type::kString, 30),
                    MakeField(kClaimAmount, "Amount", field_type::kInteger),
                    MakeField(kClaimNotes, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
    input.BlobBlockSize = 64;
    input.Indexes[0].FieldNumbers[0] = kClaimId;
    input.Indexes[0].Unique = true;
    input.SecondaryCount = 1;
    input.Indexes[1].Name = "ByAmount";
    input.Indexes[1].FieldNumbers[0] = kClaimAmount;
    input.Indexes[kFullTextSlot].FieldNumbers[0] = kClaimNotes;
    input.Description = "claims";
    return input;
  }

  // The table's own definition as an alter input that changes nothing.
  static TAlterTableInput Unchanged() {
    TAlterTableInput input;
    input.Table = ClaimDefinition();
    // -1 keeps the table's auto-increment counter; another number would be a value given for it.
    input.Table.LastAutoInc = -1;
    return input;
  }

  // Gives 0 to 39 words out of twelve, so some memos are empty and long ones repeat words.
  static std::string Words(std::mt19937& random) {
    static const char* const kWords[] = {"red", "green", "blue", "cat", "mat", "sat",
                                         "ocean", "delta", "ridge", "amber", "fox", "lantern"};
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += ' ';
      text += kWords[random() % 12];
    }
    return text;
  }

  // `count` appends with amounts 0..9 (repeated), every fifth record
  // deleted again: free slots and freed BLOB blocks behind. `name` gives
  // each Id its name.
  void Fill(std::int32_t count = 60, std::uint32_t seed = 20261213,
            std::string (*name)(std::int32_t) = nullptr) {
    const TTextCharSet none{};
    TCreateTableInput definition = ClaimDefinition();
    Cursor()->CreateTable(definition, true, nullptr, none, none);
    model_.clear();
    auto cursor = Cursor(false);
    cursor->OpenCursor();
    std::mt19937 random(seed);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (std::int32_t id = 1; id <= count; ++id) {
      TClaimRow row;
      row.Id = id;
      row.Name = name != nullptr ? name(id) : "N" + std::to_string(id);
      row.Amount = static_cast<std::int32_t>(random() % 10);
      row.Notes = Words(random);
      cursor->ClearRecordBuffer(record.data());
      cursor->SetFieldValue(kClaimId, record.data(), false, false, &row.Id);
      cursor->SetFieldValue(kClaimName, record.data(), false, false, row.Name.c_str());
      cursor->SetFieldValue(kClaimAmount, record.data(), false, false, &row.Amount);
      (void)cursor->OpenBlob(kClaimNotes, record.data(), false, false, false,
                             TDataCursor::kBlobModeWrite);
      cursor->PutBlob(kClaimNotes, record.data(), false, static_cast<std::int32_t>(row.Notes.size()),
                      row.Notes.data(), 0);
      // The memo has to be opened and put before the append, and the BLOB buffers are freed after
      // it, before the same record buffer is cleared for the next row.
      cursor->AppendRecord(record.data(), false, false, false, false, true);
      cursor->FreeAllBlobs(true);
      model_[id] = row;
    }
    // FindKey searches the current index. Slot 0 is keyed on Id alone, so a zeroed buffer with
    // only Id set is enough to find a record.
    cursor->SetIndexNumber(0);
    // Deletes Ids 5, 10, 15 and so on: a count of 60 leaves 48 rows, a count of 30 leaves 24. They
    // go after all appends, so no later row can take a freed slot and physical order stays Id
    // order.
    for (std::int32_t id = 5; id <= count; id += 5) {
      std::vector<std::uint8_t> key(cursor->RecordSize(), 0);
      cursor->SetFieldValue(kClaimId, key.data(), false, false, &id);
      ASSERT_TRUE(cursor->FindKey(false, key.data(), record.data(), 0, false, 0));
      cursor->DeleteRecord(record.data(), false);
      model_.erase(id);
    }
    // RecordID and hash are known only once the engine has written the record, so they are read
    // back here.
    for (const auto& [id, row] : Rows(*cursor)) {
      model_[id].RecordID = row.RecordID;
      model_[id].Hash = row.Hash;
    }
    cursor->CloseCursor();
  }

  static std::vector<std::uint8_t> ReadBlob(TDataCursor& cursor, std::int32_t field,
                                            std::uint8_t* record) {
    const std::int32_t size =
        cursor.OpenBlob(field, record, false, false, false, TDataCursor::kBlobModeRead);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    if (size > 0) {
      EXPECT_EQ(cursor.GetBlob(field, record, false, size, value.data(), 0), size);
    }
    cursor.FreeBlob(field, record, true, false);
    return value;
  }

  // The fields by name (absent ones left at their zero value); Amount and
  // Name may have become other types: Amount is read as an integer when
  // it is one, Name as text or as an integer written out.
  static TClaimRow Get(TDataCursor& cursor, std::uint8_t* record) {
    TClaimRow row;
    bool isNull = false;
    // Fields are looked up by name because a change may drop them or give them another number.
    if (cursor.FieldExists("Id")) {
      cursor.GetFieldValue(cursor.FieldDefByName("Id").Descriptor.Number, record, isNull, &row.Id);
    }
    if (cursor.FieldExists("Name")) {
      const FieldDescriptor& field = cursor.FieldDefByName("Name").Descriptor;
      // The buffer is zeroed and at least one byte longer than the stored value, so a text that
      // fills the whole field still ends in a zero.
      std::vector<char> text(std::max<std::size_t>(field.StoredSize + 1u, 64), 0);
      cursor.GetFieldValue(field.Number, record, isNull, text.data());
      if (field.DataType == field_type::kInteger) {
        std::int32_t value = 0;
        std::memcpy(&value, text.data(), sizeof value);
        row.Name = isNull ? "<null>" : std::to_string(value);
      } else {
        row.Name = text.data();
      }
    }
    if (cursor.FieldExists("Amount")) {
      cursor.GetFieldValue(cursor.FieldDefByName("Amount").Descriptor.Number, record, isNull,
                           &row.Amount);
      row.AmountNull = isNull;
    }
    if (cursor.FieldExists("Notes")) {
      const std::vector<std::uint8_t> notes =
          ReadBlob(cursor, cursor.FieldDefByName("Notes").Descriptor.Number, record);
      row.Notes.assign(notes.begin(), notes.end());
    }
    row.RecordID = TDataCursor::GetRecordID(record);
    row.Hash = TDataCursor::GetRecordHash(record);
    return row;
  }

  // The live rows in natural order, by Id.
  static std::map<std::int32_t, TClaimRow> Rows(TDataCursor& cursor) {
    std::map<std::int32_t, TClaimRow> rows;
    cursor.SetIndexNumber(kNaturalOrderSlot);
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      const TClaimRow row = Get(cursor, record.data());
      EXPECT_TRUE(rows.emplace(row.Id, row).second) << "Id " << row.Id << " twice";
      // Every record is written with its hash computed from its values.
      EXPECT_EQ(row.Hash, cursor.ComputeRecordHash(record.data())) << "Id " << row.Id;
    }
    return rows;
  }

  // The full-text index as (word, RecordID) pairs.
  using TWords = std::set<std::pair<std::string, std::int32_t>>;
  // Reads a key as text from byte 3 up to a zero byte, with the RecordID in the last four bytes,
  // high byte first and the sign bit flipped. RecordID 3 is stored as 80 00 00 03, and the
  // exclusive or turns it back into 3.
  static TWords WordKeys(TDataCursor& cursor) {
    TWords words;
    for (auto& [key, n] : TreeLeaves(cursor, kFullTextSlot)) {
      std::string word;
      for (std::size_t i = 3; i < key.size() && key[i] != 0; ++i) word += static_cast<char>(key[i]);
      const std::size_t at = key.size() - 4;
      const std::uint32_t raw = (std::uint32_t{key[at]} << 24) |
                                (std::uint32_t{key[at + 1]} << 16) |
                                (std::uint32_t{key[at + 2]} << 8) | key[at + 3];
      EXPECT_TRUE(words.emplace(word, static_cast<std::int32_t>(raw ^ 0x80000000u)).second)
          << word << " twice";
    }
    return words;
  }
  // One pair per word and row, however often the word occurs, in upper case as the index holds
  // them: "red cat red" in RecordID 7 gives (CAT, 7) and (RED, 7). Stop words are not taken out.
  static TWords ModelWords(const std::map<std::int32_t, TClaimRow>& rows) {
    TWords words;
    for (const auto& [id, row] : rows) {
      std::string word;
      // The added space ends the last word of the memo, which would otherwise not be stored.
      for (const char c : row.Notes + " ") {
        if (c == ' ') {
          if (!word.empty()) words.emplace(word, row.RecordID);
          word.clear();
        } else {
          word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
    }
    return words;
  }

  // The call must stay qualified: the plain name would find this member and call itself without
  // end.
  static void ExpectIndexesWhole(TDataCursor& cursor) { testing::ExpectIndexesWhole(cursor); }

  // The closed table checks clean.
  void ExpectVerifiesClean() {
    auto cursor = Cursor();
    EXPECT_TRUE(cursor->VerifyRepairTable(true, false, false, false));
  }

  // The table holds exactly `rows` (with BLOBs, RecordIDs and hashes),
  // with whole indexes and the words of its memos.
  void ExpectTable(const std::map<std::int32_t, TClaimRow>& rows, bool words = true) {
    auto cursor = Cursor();
    cursor->OpenCursor();
    EXPECT_EQ(Rows(*cursor), rows);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(rows.size()));
    ExpectIndexesWhole(*cursor);
    if (words) {
      EXPECT_EQ(WordKeys(*cursor), ModelWords(rows));
    }
    cursor->CloseCursor();
    ExpectVerifiesClean();
  }

  // Asks the registry for files on disk; for the in-memory database the registry has to be fetched
  // with true.
  bool FileThere(const std::string& name) {
    return GetFileRegistry(engine_, false).FileExists(directory_->Path() + name);
  }
  std::vector<std::string> Tables() {
    std::vector<std::string> names;
    directory_->GetTableNames(names, false);
    return names;
  }
  std::string Bytes(const std::string& name) { return ReadWholeFile(dir_.file(name)); }

  // Member order matters: the session is built on the engine, so the engine is constructed before
  // it and destroyed after it.
  TDataEngine engine_;
  TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::map<std::int32_t, TClaimRow> model_;
};

}  // namespace korvel::testing
