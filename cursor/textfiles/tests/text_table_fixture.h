/*
 * Carries rows between tests and a real table, so that a test can compare what it expects with
 * what the table holds. MakeTable creates the table and OpenTable gives a cursor on it; Append
 * turns a TTextRow into a record, and Rows reads the records back through RowOf into the same
 * type. Job needs the open cursor too, since it takes the field descriptors from it. The Note
 * field stays outside the row model: Append takes its text separately and RowOf does not read it.
 */
#pragma once

// A table of every kind of value a delimited file carries, rows in and out
// of it as a plain model, and the import and export jobs over files of a
// temporary folder.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/textfiles/text_job.h"
#include "foundation/date_time.h"
#include "testing/temp_dir.h"

namespace korvel::testing {

// One record of the table; nullopt is NULL.
struct TTextRow {
  std::optional<std::int32_t> Id;
  std::optional<std::string> Name;
  std::optional<double> Amount;
  std::optional<std::int32_t> Day;  // day number
  std::optional<bool> Flag;
  std::optional<double> Stamp;  // timestamp
  std::optional<std::string> Code;
  // Two NULLs compare equal, NULL differs from an empty string or a zero, and doubles must match
  // exactly, with no tolerance.
  bool operator==(const TTextRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TTextRow& row) {
  auto put = [&](const auto& v) {
    if (v) {
      out << *v;
    } else {
      out << "NULL";
    }
    out << " ";
  };
  // 17 significant digits tell any two different doubles apart, so rows that compare unequal do
  // not print alike because of rounding.
  out.precision(17);
  out << "{ ";
  put(row.Id);
  put(row.Name);
  put(row.Amount);
  put(row.Day);
  put(row.Flag);
  put(row.Stamp);
  put(row.Code);
  return out << "}";
}

// Throws on a date that cannot be encoded, so a mistyped date stops the test instead of passing on
// as day 0.
inline std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  if (!TryEncodeDate(y, m, d, n)) throw std::runtime_error("date");
  return n;
}

class TextTableFixture : public ::testing::Test, protected CursorFixture {
 protected:
  // These numbers must match the first argument of the MakeField calls below; Append and RowOf
  // address the fields by them alone.
  static constexpr std::int32_t kId = 1;
  static constexpr std::int32_t kName = 2;
  static constexpr std::int32_t kAmount = 3;
  static constexpr std::int32_t kDay = 4;
  static constexpr std::int32_t kNote = 5;
  static constexpr std::int32_t kFlag = 6;
  static constexpr std::int32_t kStamp = 7;
  static constexpr std::int32_t kCode = 8;

  void MakeTable(const std::string& name) {
    TTableDefinition definition;
    definition.BlobBlockSize = 128;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 30),
                         MakeField(3, "Amount", field_type::kFloat),
                         MakeField(4, "Day", field_type::kDate),
                         MakeField(5, "Note", field_type::kBlob, 0, field_subtype::kMemo),
                         MakeField(6, "Flag", field_type::kBoolean),
                         MakeField(7, "Stamp", field_type::kTimestamp),
                         MakeField(8, "Code", field_type::kString, 10)};
    CreateTable(name, definition);
  }

  std::unique_ptr<TDataCursor> OpenTable(const std::string& name) {
    auto cursor = NewCursor(name);
    cursor->OpenCursor();
    return cursor;
  }

  // The compiler cannot check the type behind value: the callers pass a 32-bit integer for Id and
  // Day, a double for Amount and Stamp, a 16-bit integer for Flag and a zero-padded buffer for
  // strings.
  static void Set(TDataCursor& cursor, std::uint8_t* record, std::int32_t field,
                  const void* value) {
    cursor.SetFieldValue(field, record, false, true, value);
  }

  // A nullopt member is not written at all, so its field stays as InitRecordBuffer left it.
  static void Append(TDataCursor& cursor, const TTextRow& row, const std::string& note = {}) {
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.InitRecordBuffer(record.data());
    auto text = [](const std::optional<std::string>& s) {
      std::vector<char> v(64, 0);
      // At most 63 of the 64 bytes are filled, so the text keeps a closing NUL; anything longer is
      // cut. The buffer is also wider than both string fields, 30 and 10.
      if (s) std::memcpy(v.data(), s->data(), std::min<std::size_t>(s->size(), 63));
      return v;
    };
    if (row.Id) Set(cursor, record.data(), kId, &*row.Id);
    if (row.Name) Set(cursor, record.data(), kName, text(row.Name).data());
    if (row.Amount) Set(cursor, record.data(), kAmount, &*row.Amount);
    if (row.Day) Set(cursor, record.data(), kDay, &*row.Day);
    if (row.Flag) {
      // The field is passed as a 16-bit value, so the address of the one-byte bool cannot be
      // handed over directly.
      const std::int16_t flag = *row.Flag ? 1 : 0;
      Set(cursor, record.data(), kFlag, &flag);
    }
    if (row.Stamp) Set(cursor, record.data(), kStamp, &*row.Stamp);
    if (row.Code) Set(cursor, record.data(), kCode, text(row.Code).data());
    // The blob is opened and filled through the same record buffer, so this has to come before
    // AppendRecord. An empty note counts as no note.
    if (!note.empty()) {
      (void)cursor.OpenBlob(kNote, record.data(), false, false, false, TDataCursor::kBlobModeWrite);
      cursor.PutBlob(kNote, record.data(), false, static_cast<std::int32_t>(note.size()),
                     note.data(), 0);
    }
    // The arguments are the ones the importer passes when it closes a line.
    cursor.AppendRecord(record.data(), false, false, false, false, true);
  }

  // The locals are shared between fields and isNull is overwritten by each call, so a value must
  // be taken before the next read.
  static TTextRow RowOf(const TDataCursor& cursor, const std::uint8_t* record) {
    TTextRow row;
    bool isNull = false;
    std::int32_t i = 0;
    double f = 0;
    std::int16_t b = 0;
    char text[64] = {};
    cursor.GetFieldValue(kId, record, isNull, &i);
    if (!isNull) row.Id = i;
    cursor.GetFieldValue(kName, record, isNull, text);
    if (!isNull) row.Name = text;
    cursor.GetFieldValue(kAmount, record, isNull, &f);
    if (!isNull) row.Amount = f;
    cursor.GetFieldValue(kDay, record, isNull, &i);
    if (!isNull) row.Day = i;
    cursor.GetFieldValue(kFlag, record, isNull, &b);
    if (!isNull) row.Flag = b != 0;
    cursor.GetFieldValue(kStamp, record, isNull, &f);
    if (!isNull) row.Stamp = f;
    // The buffer still holds Name. If only the characters of a shorter Code were written over it,
    // X7 after Alice would read as X7ice.
    std::memset(text, 0, sizeof text);
    cursor.GetFieldValue(kCode, record, isNull, text);
    if (!isNull) row.Code = text;
    return row;
  }

  // Every record in the cursor's order.
  static std::vector<TTextRow> Rows(TDataCursor& cursor) {
    std::vector<TTextRow> rows;
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    // Moves the cursor given, so a caller loses its place in it. One record buffer serves the
    // whole loop, because RowOf returns values of its own.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) rows.push_back(RowOf(cursor, record.data()));
    return rows;
  }

  // The cursor's descriptors of the named fields, in that order.
  static std::vector<FieldDescriptor> Fields(const TDataCursor& cursor,
                                             const std::vector<std::string>& names) {
    std::vector<FieldDescriptor> out;
    for (const std::string& name : names) out.push_back(cursor.FieldDefByName(name).Descriptor);
    return out;
  }

  // The order of names is the order of the file's columns: with Code before Id, the first column
  // feeds Code. Settings other than the file and the fields keep the job's defaults, for the test
  // to change.
  TTextTransferJob Job(const TDataCursor& cursor, const std::string& file,
                       const std::vector<std::string>& names) {
    TTextTransferJob job;
    job.FileName = files_.file(file);
    job.Fields = Fields(cursor, names);
    return job;
  }

  // Job resolves its file names in this folder, so a test that writes an input file has to use the
  // same name through files_.
  TempDir files_;
};

}  // namespace korvel::testing
