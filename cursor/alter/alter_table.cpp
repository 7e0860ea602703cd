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

void TDataCursor::AlterTable(const TAlterTableInput& given) {
  CommitBeforeMaintenance();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  TAlterTableInput input = given;
  TCreateTableInput& table = input.Table;
  table.IndexPageSize = RoundUpToEight(table.IndexPageSize);
  table.BlobBlockSize = RoundUpToEight(table.BlobBlockSize);
  {
    TTableDefinitionChecker checker(Engine(), GetDisplayName(), GetDatabaseName());
    checker.ValidateTableDefinition(table.LocaleId, table.Encrypted, table.Password, table.Indexes,
                                    table.SecondaryCount, table.Fields, table.BlobBlockSize,
                                    table.IndexPageSize);
  }
  if (IsRemote()) {
    RemoteAlterTable(input);
    return;
  }
  const std::vector<std::int16_t> continued = NumberByPosition(table);

  OpenCursor();
  std::string scratch;
  try {
    SetIndexNumber(kNaturalOrderSlot);
    LoadTextIndexParams();
    const TTextIndexParams current = CurrentTextParams(*this);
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

    const TAlterShape before = ShapeOf(TableSettingsOf(*table_), current);
    TAlterShape after = ShapeOf(table, wanted);
    for (std::size_t i = 0; i < after.Fields.size(); ++i) after.Fields[i].Number = continued[i];
    TDataLossAsker asker(*this);
    switch (ChooseAlterPath(before, after)) {
      case TAlterPath::kDefinitionsOnly:
        AlterDefinitionsOnly(*this, input);
        break;
      case TAlterPath::kIndexRebuild:
        (void)AlterIndexRebuild(*this, input, before, after, asker);
        break;
      case TAlterPath::kFullCopy:
        scratch = AlterFullCopy(*this, input, after, asker);
        break;
    }
  } catch (...) {
    try {
      CloseCursor(true);
    } catch (...) {
      // The alter's own failure is the one to report.
    }
    throw;
  }
  // Closing lets go of the cursor's callbacks, and the last report comes
  // only once the new table is in place.
  const TCursorCallback<TProgressRoutine> progress = callbacks_.Progress();
  CloseCursor(true);
  if (!scratch.empty()) {
    // An in-memory table keeps no backup files.
    SwapRebuiltTable(directory_, scratch, tableName_, input.NoBackup || directory_.DirectoryInMemory());
  }
  if (progress.Installed()) progress.Code(progress.Data, 100);
}

void TDataCursor::PurgeRecord(const std::uint8_t* record, std::uint8_t slot) {
  PurgeRecordExcept(record, std::vector<std::uint8_t>{slot});
}

void TDataCursor::PurgeRecordExcept(const std::uint8_t* record,
                                    const std::vector<std::uint8_t>& skipSlots) {
  TDataTable& table = OpenTable();
  const std::int32_t n = GetRecordLink(record);
  if (n < 1 || n > table.GetPhysicalRecordCount()) {
    RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  }
  // The stored record: the caller's image may be older than the slot.
  TRecord* stored = nullptr;
  bool fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt) fetched = FetchRecord(n, false, stored);
  if (!fetched) RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  std::vector<std::uint8_t> image(std::max<std::size_t>(RecordSize(), 1), 0);
  const bool live = stored->GetStatus() != kRecordFree;
  if (live) {
    std::copy_n(stored->Data(),
                std::min<std::size_t>(image.size(), static_cast<std::size_t>(stored->DataSize())),
                image.begin());
  }
  ReleaseRecordBuffer(stored);
  if (!live) return;
  SetRecordLink(image.data(), n);

  // Keys first, and only keys the index holds: a record an index never
  // took (the one being rebuilt, damage) has nothing there to remove.
  {
    TCursorIndexKeys keys(*this);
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
  PurgeRecordExtras(*this, n, image.data());
  stored = nullptr;
  fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt) fetched = FetchRecord(n, false, stored);
  if (!fetched) RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  try {
    FreeRecordSlot(*stored);
  } catch (...) {
    ReleaseRecordBuffer(stored);
    throw;
  }
  ReleaseRecordBuffer(stored);
  DecRecordCount();
}

}  // namespace korvel
