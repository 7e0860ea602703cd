// Delimited text import from outside files: the tokenizer alone over the
// bytes (its invariants after every token), then the whole import over the
// same bytes as a file into a table of the memory database. Either gives
// records or the import's own error, never a crash, a hang or a step
// outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "cursor/core/data_cursor.h"
#include "cursor/textfiles/import_parser.h"
#include "cursor/textfiles/text_job.h"
#include "fuzz/fuzz_tables.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"

namespace {

using namespace korvel;
using testing::MakeField;

constexpr char kDelimiters[] = {',', ';', '\t', ' ', '|', '"', '\n', '\x01'};
constexpr char kTable[] = "Fuzz";

struct TImportTarget {
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::string FileName;
  std::uint32_t Runs = 0;

  TImportTarget() {
    Session = std::make_unique<TDataSession>(fuzz::Engine());
    Directory = &Session->OpenDirectory("Memory", "", false, false, 0);
    FileName = "/tmp/korvel_import_fuzz_" + std::to_string(getpid()) + ".txt";
    MakeTable();
  }

  void MakeTable() {
    TTableDefinition definition;
    definition.BlobBlockSize = 128;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 20),
                         MakeField(3, "Amount", field_type::kFloat),
                         MakeField(4, "Day", field_type::kDate),
                         MakeField(5, "Note", field_type::kBlob, 0, field_subtype::kMemo),
                         MakeField(6, "Flag", field_type::kBoolean),
                         MakeField(7, "Stamp", field_type::kTimestamp),
                         MakeField(8, "Wide", field_type::kString, 8, field_subtype::kWideChar),
                         MakeField(9, "Big", field_type::kLargeInt)};
    TDataTable& table = Directory->CreateTable(kTable, false, definition);
    Directory->CloseTable(&table, false, false, false, false);
  }
};

TImportTarget& Target() {
  static TImportTarget* target = new TImportTarget();
  return *target;
}

void Tokenize(const std::string& text, char delimiter) {
  TImportParser parser("Fuzz", delimiter);
  parser.SetText(text.data(), text.size());
  try {
    // Every token but a NUL moves on, and a NUL stays: one pass is bounded
    // by the text's length.
    for (std::size_t steps = 0; steps <= text.size() + 1; ++steps) {
      const std::uint8_t kind = parser.NextImportValue();
      // A delimiter the import refuses breaks only the delimiter invariant.
      if (IsUsableDelimiter(delimiter)) parser.CheckInvariants();
      (void)parser.ValueText();
      (void)parser.TokenText();
      if (kind == kImportTokenEnd) break;
    }
  } catch (const EKORVELEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char delimiter = kDelimiters[options % std::size(kDelimiters)];
  Tokenize(text, delimiter);

  TImportTarget& target = Target();
  std::FILE* file = std::fopen(target.FileName.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  std::fclose(file);
  if (!written) return 0;

  TTextTransferJob job;
  job.FileName = target.FileName;
  job.Delimiter = delimiter;
  job.WithFieldNames = (options & 0x08) != 0;
  job.DecimalSeparator = (options & 0x10) != 0 ? ',' : '.';
  job.DateFormat = (options & 0x20) != 0 ? "dd/mm/yy" : "yyyy-mm-dd";
  job.TimeFormat = (options & 0x40) != 0 ? "hh:nn am/pm" : "hh:nn:ss.zzz";
  {
    TDataCursor cursor(*target.Directory);
    cursor.SetTableName(kTable);
    cursor.OpenCursor();
    if ((options & 0x80) == 0) {
      for (const TCursorFieldDef& def : cursor.FieldDefs()) job.Fields.push_back(def.Descriptor);
    }
    try {
      (void)cursor.ImportTable(job);
    } catch (const EKORVELEngineError&) {
    }
    cursor.CheckInvariants();
    cursor.CloseCursor();
  }
  // Keeps the memory table small over a long run.
  if (++target.Runs % 256 == 0) {
    target.Directory->DeleteTable(kTable);
    target.MakeTable();
  }
  return 0;
}
