/*
 * Supports stream tests by writing rows with NULLs and BLOBs through a cursor and reading them
 * back as plain values that can be compared after the cursor has moved on. Filling goes through
 * one append helper, which returns the RecordID, and reading back goes through one decoder that
 * both the full scan and the predicate delete use. A saved stream can also be decoded and encoded
 * again under another version number. The cached-update helper builds a fresh table and gives its
 * session and cursor to the owning cursor.
 */
#pragma once

// Tables of the write tests (Id, Name, Code unique, Note memo) filled with
// rows that carry NULLs and BLOBs, read back whole in natural order, and a
// cached-update copy made the way the data sets make one: a private
// session, directory and exclusive cursor handed to the owning cursor.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cursor/streams/record_stream_format.h"
#include "cursor/writes/tests/write_fixture.h"
#include "storage/engine/data_engine.h"
#include "storage/session/data_session.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

// One record as a test wrote it or read it back. Fill sets only Row, NameNull, Note and Id;
// IdNull, Hash and Image get values only when RowFrom decodes a record.
struct TStreamRow {
  TWriteRow Row;
  bool IdNull = false;
  bool NameNull = false;
  // Empty: no BLOB value.
  std::vector<std::uint8_t> Note;
  // The engine's RecordID, not the table's own Id column, which is held in Row.
  std::int32_t Id = 0;
  TDigest Hash{};
  std::vector<std::uint8_t> Image;
};

// Field numbers count from 1, so this is the fourth field of the table.
inline constexpr std::int32_t kNoteField = 4;

class StreamFixture : public WriteFixture {
 protected:
  static std::vector<std::uint8_t> RandomBytes(std::mt19937& random, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  }
  // The length is 0 to 39, so the text may be empty and fits a 40-character string field.
  static std::string RandomText(std::mt19937& random) {
    std::string out(random() % 40, ' ');
    for (char& c : out) c = static_cast<char>('a' + random() % 26);
    return out;
  }

  // Appends the row (resync: the cursor stands on it); its RecordID.
  static std::int32_t AppendStreamRow(TDataCursor& cursor, const TStreamRow& row) {
    auto buffer = Buffer(cursor, row.Row);
    if (row.NameNull) cursor.SetFieldValue(2, buffer.data(), false, true, nullptr);
    if (!row.Note.empty()) {
      (void)cursor.OpenBlob(kNoteField, buffer.data(), false, false, false,
                            TDataCursor::kBlobModeWrite);
      // The value goes into the BLOB buffer opened for this record, so it has to be there before
      // AppendRecord stores the record.
      cursor.PutBlob(kNoteField, buffer.data(), false, static_cast<std::int32_t>(row.Note.size()),
                     row.Note.data(), 0);
    }
    cursor.AppendRecord(buffer.data(), true, false, false, false, true);
    return TDataCursor::GetRecordID(cursor.CurrentRecord());
  }

  // n rows with codes base..base+n-1; every other one with a BLOB, every
  // fifth with a NULL name.
  static std::vector<TStreamRow> Fill(TDataCursor& cursor, int n, std::int32_t base = 0) {
    std::vector<TStreamRow> rows;
    for (int i = 0; i < n; ++i) {
      TStreamRow row;
      row.Row = {base + i, "name" + std::to_string(base + i), base + i};
      row.NameNull = i % 5 == 3;
      // The returned row then carries an empty name where the table holds NULL.
      if (row.NameNull) row.Row.Name.clear();
      // Sizes and bytes differ from row to row so that mixed-up BLOBs show: i = 0 gives 50 bytes
      // of 'A', i = 2 gives 124 bytes of 'C'.
      if (i % 2 == 0)
        row.Note = std::vector<std::uint8_t>(static_cast<std::size_t>(50 + 37 * i),
                                             static_cast<std::uint8_t>('A' + i));
      row.Id = AppendStreamRow(cursor, row);
      rows.push_back(row);
    }
    return rows;
  }

  static TStreamRow RowFrom(TDataCursor& cursor, std::uint8_t* buffer) {
    TStreamRow row;
    row.Row = RowOf(cursor, buffer);
    // One flag serves both fields, so each result is saved before the next call overwrites it.
    bool isNull = false;
    std::int32_t id = 0;
    cursor.GetFieldValue(1, buffer, isNull, &id);
    row.IdNull = isNull;
    char name[64] = {};
    cursor.GetFieldValue(2, buffer, isNull, name);
    row.NameNull = isNull;
    // Tables with fewer fields, or with another type in fourth place, are read without a note.
    const bool hasNote = cursor.FieldCount() >= kNoteField &&
                         cursor.GetFieldDef(kNoteField).Descriptor.DataType == field_type::kBlob;
    // The byte at the field's offset is zero for NULL. A BLOB that is present but has size 0 also
    // leaves Note empty, so Note alone can't tell the two apart.
    if (hasNote && buffer[cursor.GetFieldDef(kNoteField).Descriptor.Offset] != 0) {
      const std::int32_t size =
          cursor.OpenBlob(kNoteField, buffer, false, true, false, TDataCursor::kBlobModeRead);
      row.Note.resize(static_cast<std::size_t>(size));
      if (size > 0) (void)cursor.GetBlob(kNoteField, buffer, false, size, row.Note.data(), 0);
      cursor.FreeBlob(kNoteField, buffer, false, false);
    }
    row.Id = TDataCursor::GetRecordID(buffer);
    row.Hash = TDataCursor::GetRecordHash(buffer);
    // Taken after FreeBlob, so the image is the record as it stands once the BLOB buffer is
    // closed.
    row.Image.assign(buffer, buffer + cursor.RecordSize());
    return row;
  }

  // Every visible record in the cursor's order.
  static std::vector<TStreamRow> Records(TDataCursor& cursor) {
    std::vector<TStreamRow> rows;
    std::vector<std::uint8_t> buffer(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == KORVEL_NONE)
      rows.push_back(RowFrom(cursor, buffer.data()));
    return rows;
  }

  // Deletes every record the predicate picks.
  static void DeleteWhere(TDataCursor& cursor, const std::function<bool(const TStreamRow&)>& pick) {
    std::vector<std::uint8_t> buffer(cursor.RecordSize());
    // Each deletion restarts the scan from the first record instead of going on from a deleted
    // one; the loop ends after a pass that picks nothing. Three matches therefore take four
    // passes.
    for (bool again = true; again;) {
      again = false;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(buffer.data()) == KORVEL_NONE) {
        if (!pick(RowFrom(cursor, buffer.data()))) continue;
        cursor.DeleteRecord(buffer.data(), false);
        again = true;
        break;
      }
    }
  }

  // The cursor's records as a stream of an older version.
  static std::vector<std::uint8_t> Rewrite(TDataCursor& cursor, std::int64_t version,
                                           std::uint8_t mode) {
    const auto current = cursor.SaveToStream(mode);
    TRecordStreamReader reader(current);
    // The header is read first because the field definitions written below come from it.
    reader.ReadHeader(kDefaultSignatureDigest);
    TRecordStreamWriter writer(kDefaultSignatureDigest, version);
    writer.WriteFieldDefinitions(reader.Fields());
    while (!reader.AtEnd()) {
      // Plain streams hold no record headers; in the other modes one precedes each record's values
      // and is carried over unchanged.
      if (mode != kStreamPlain) writer.WriteRecordHeader(reader.ReadRecordHeader());
      for (std::size_t f = 0; f < reader.Fields().size(); ++f) {
        // The has-value mark is read before each field, and a NULL has no value after it to read.
        if (!reader.ReadHasValue(f)) {
          writer.WriteNull();
        } else if (reader.Fields()[f].DataType == field_type::kBlob) {
          writer.WriteBlob(reader.ReadBlob(f));
        } else {
          writer.WriteValue(reader.ReadValue(f));
        }
      }
    }
    return writer.Take();
  }

  std::vector<std::vector<char>> TableFiles(const std::string& name) const {
    return {FileBytes(TablePath(name, ".dat")), FileBytes(TablePath(name, ".idx")),
            FileBytes(TablePath(name, ".blb"))};
  }

  // A cached-update copy of the write table's structure, in a directory of
  // its own, handed to `owner`.
  void AttachCopy(TDataCursor& owner) {
    auto session = std::make_unique<TDataSession>(engine_);
    // The reference stays good when the session pointer is moved below, since the session object
    // itself stays where it is.
    TDataDirectory& directory = session->OpenDirectory("cache", copyDir_.path(), false, false, 0);
    TTableDefinition definition;
    definition.IndexPageSize = 4096;
    definition.BlobBlockSize = 128;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 40),
                         MakeField(3, "Code", field_type::kInteger),
                         MakeField(4, "Note", field_type::kBlob, 0, field_subtype::kMemo)};
    definition.SecondaryIndexes = {
        MakeFieldIndex(definition.Fields, "ByCode", {3}, {false}, true),
        MakeFieldIndex(definition.Fields, "ByName", {2}, {false}, false)};
    // All copies share one directory, so the counter keeps their names apart: Cache0, then Cache1.
    const std::string name = "Cache" + std::to_string(copies_++);
    TDataTable& table = directory.CreateTable(name, false, definition);
    // Creating the table leaves it open, so it is closed before the cursor opens it exclusively.
    directory.CloseTable(&table, false, false, false, false);
    auto copy = std::make_unique<TDataCursor>(directory);
    copy->SetTableName(name);
    copy->SetExclusive(true);
    copy->OpenCursor();
    copy->SelectIndexNumber(kNaturalOrderSlot);
    // The owner takes over the session and the cursor; the directory goes along as a plain
    // pointer.
    owner.AttachCachedCopy(std::move(session), &directory, std::move(copy));
  }

  TempDir copyDir_;
  int copies_ = 0;
};

}  // namespace korvel::testing
