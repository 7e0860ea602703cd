// TDataCursor::AlterTable and PurgeRecord: the preconditions, the checks of
// the new definitions, the choice of path, and the definitions-only path.
// The two paths that touch records live in alter_index_rebuild.cpp and
// alter_full_copy.cpp.

#include "cursor/alter/alter_table.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "cursor/alter/alter_loss.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/indexes/index_fill.h"
#include "cursor/tables/table_definitions.h"
#include "cursor/tables/table_rebuild.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/request_codes.h"
#include "storage/table/data_file.h"

namespace korvel {
namespace {

// The cursor's current full-text parameters.
TTextIndexParams CurrentTextParams(TDataCursor& cursor) {
  TTextIndexParams params;
  const TLocaleStringList& words = cursor.GetTextIndexStopWords();
  for (int i = 0; i < words.Count(); ++i) params.StopWords.push_back(words[i]);
  params.SpaceChars = cursor.GetTextIndexSpaceChars();
  params.IncludeChars = cursor.GetTextIndexIncludeChars();
  return params;
}

bool AllZero(const TTextCharSet& set) {
  return std::all_of(set.begin(), set.end(), [](std::uint8_t b) { return b == 0; });
}

// The table stores fields numbered by position, and its indexes refer to
// those numbers: the given numbers (which name the old field each one
// continues) are returned, and the fields and key field lists renumbered.
std::vector<std::int16_t> NumberByPosition(TCreateTableInput& table) {
  std::vector<std::int16_t> continued;
  continued.reserve(table.Fields.size());
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    continued.push_back(table.Fields[i].Number);
    table.Fields[i].Number = static_cast<std::int16_t>(i + 1);
  }
  auto renumber = [&](IndexDescriptor& index) {
    for (std::int16_t& number : index.FieldNumbers) {
      if (number <= 0) continue;
      const auto found = std::find(continued.begin(), continued.end(), number);
      if (found != continued.end()) {
        number = static_cast<std::int16_t>(found - continued.begin() + 1);
      }
    }
  };
  for (std::uint32_t slot = 0; slot <= table.SecondaryCount && slot < kFullTextSlot; ++slot) {
    renumber(table.Indexes[slot]);
  }
  renumber(table.Indexes[kFullTextSlot]);
  return continued;
}

TAlterShape ShapeOf(const TCreateTableInput& table, const TTextIndexParams& params) {
  TAlterShape shape;
  shape.LocaleId = static_cast<std::int32_t>(table.LocaleId);
  shape.Encrypted = table.Encrypted;
  shape.Password = table.Encrypted ? table.Password : std::string();
  shape.IndexPageSize = table.IndexPageSize;
  shape.BlobBlockSize = table.BlobBlockSize;
  shape.Fields = table.Fields;
  shape.SecondaryCount = table.SecondaryCount;
  shape.Indexes = table.Indexes;
  shape.TextParams = params;
  return shape;
}

}  // namespace

std::int32_t AlterAutoIncCounter(std::int32_t current, std::int32_t highestKept,
                                 std::int32_t given) {
  return std::max({current, highestKept, given});
}

void AlterDefinitionsOnly(TDataCursor& cursor, const TAlterTableInput& input) {
  TDataTable& table = *cursor.Table();
  const std::vector<FieldDescriptor>& fields = input.Table.Fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    table.UpdateFieldDescriptor(static_cast<std::int32_t>(i + 1), fields[i]);
  }
  TTableDefinition settings = ToTableDefinition(input.Table);
  settings.LastAutoInc =
      AlterAutoIncCounter(table.GetNextAutoInc(), 0, input.Table.LastAutoInc);
  table.SetTableInfo(settings);
  cursor.FlushBuffers({.Force = true, .OsFlush = true, .DataChanged = true});
}

std::string RunAlterPasses(TDataCursor& cursor, TAlterTableInput& input) {
  TCreateTableInput& table = input.Table;
  const std::vector<std::int16_t> continued = NumberByPosition(table);

  cursor.OpenCursor();
  std::string scratch;
  try {
    cursor.SetIndexNumber(kNaturalOrderSlot);
    cursor.LoadTextIndexParams();
    const TTextIndexParams current = CurrentTextParams(cursor);
    TTextIndexParams wanted = current;
    if (input.StopWordsGiven) wanted.StopWords = input.StopWords;
    if (!AllZero(input.SpaceChars)) wanted.SpaceChars = input.SpaceChars;
    if (!AllZero(input.IncludeChars)) wanted.IncludeChars = input.IncludeChars;
    // The stop words as the new locale keeps them (its list drops
    // repeats and empty words).
    {
      TLocaleStringList words;
      words.SetLocaleId(table.LocaleId);
      for (const std::string& word : wanted.StopWords) {
        if (!word.empty()) words.Add(word.substr(0, kMaxStopWordLength));
      }
      wanted.StopWords.clear();
      for (int i = 0; i < words.Count(); ++i) wanted.StopWords.push_back(words[i]);
    }
    input.StopWordsGiven = true;
    input.StopWords = wanted.StopWords;
    input.SpaceChars = wanted.SpaceChars;
    input.IncludeChars = wanted.IncludeChars;

    const TAlterShape before = ShapeOf(TableSettingsOf(cursor.OpenTable()), current);
    TAlterShape after = ShapeOf(table, wanted);
    for (std::size_t i = 0; i < after.Fields.size(); ++i) after.Fields[i].Number = continued[i];
    TDataLossAsker asker(cursor);
    switch (ChooseAlterPath(before, after)) {
      case TAlterPath::kDefinitionsOnly:
        AlterDefinitionsOnly(cursor, input);
        break;
      case TAlterPath::kIndexRebuild:
        (void)AlterIndexRebuild(cursor, input, before, after, asker);
        break;
      case TAlterPath::kFullCopy:
        scratch = AlterFullCopy(cursor, input, after, asker);
        break;
    }
  } catch (...) {
    try {
      cursor.CloseCursor(true);
    } catch (...) {
      // The alter's own failure is the one to report.
    }
    throw;
  }
  return scratch;
}

void PurgeStoredRecord(TDataCursor& cursor, const std::uint8_t* record,
                       const std::vector<std::uint8_t>& skipSlots) {
  TDataTable& table = cursor.OpenTable();
  const std::int32_t n = TDataCursor::GetRecordLink(record);
  if (n < 1 || n > table.GetPhysicalRecordCount()) {
    cursor.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  }
  // The stored record: the caller's image may be older than the slot.
  TRecord* stored = nullptr;
  bool fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt)
    fetched = cursor.FetchRecord(n, false, stored);
  if (!fetched) cursor.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  std::vector<std::uint8_t> image(std::max<std::size_t>(cursor.RecordSize(), 1), 0);
  const bool live = stored->GetStatus() != kRecordFree;
  if (live) {
    std::copy_n(stored->Data(),
                std::min<std::size_t>(image.size(), static_cast<std::size_t>(stored->DataSize())),
                image.begin());
  }
  cursor.ReleaseRecordBuffer(stored);
  if (!live) return;
  TDataCursor::SetRecordLink(image.data(), n);

  // Keys first, and only keys the index holds: a record an index never
  // took (the one being rebuilt, damage) has nothing there to remove.
  {
    TCursorIndexKeys keys(cursor);
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    for (std::int32_t s = 0; s <= table.GetIndexCount(); ++s) {
      const auto index = static_cast<std::uint8_t>(s);
      if (std::find(skipSlots.begin(), skipSlots.end(), index) != skipSlots.end()) continue;
      std::fill(key.begin(), key.end(), std::uint8_t{0});
      keys.BuildKey(index, image.data(), key.data());
      if (keys.KeyExists(index, key.data())) keys.DeleteKey(index, key.data());
    }
  }
  // Words are removed only where the full-text index holds them, so a
  // full-text index being rebuilt loses nothing it should keep.
  PurgeRecordExtras(cursor, n, image.data());
  stored = nullptr;
  fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt)
    fetched = cursor.FetchRecord(n, false, stored);
  if (!fetched) cursor.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  try {
    cursor.FreeRecordSlot(*stored);
  } catch (...) {
    cursor.ReleaseRecordBuffer(stored);
    throw;
  }
  cursor.ReleaseRecordBuffer(stored);
  cursor.DecRecordCount();
}

}  // namespace korvel
