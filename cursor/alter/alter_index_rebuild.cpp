// The index rebuild of a structure change. The index file is copied aside
// first; the changed slots are emptied and given their new definitions,
// then one pass over the records fills them. The pass changes only the
// index file: a record that a changed unique index refuses is noted, and
// the noted records are removed only after the pass completed, so that a
// stop or a failure during it is undone by putting the index copy back.
// Removal takes a record's keys only from the indexes that hold it.

#include <algorithm>
#include <cstring>
#include <vector>

#include "cursor/alter/alter_loss.h"
#include "cursor/alter/alter_table.h"
#include "cursor/core/data_cursor.h"
#include "cursor/indexes/cursor_index_keys.h"
#include "cursor/writes/write_locks.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/table/data_file.h"

namespace korvel {
namespace {

std::string IndexDisplayName(const IndexDescriptor& index) {
  return index.Name.empty() ? std::string("Primary") : index.Name;
}

// Record n into `image` with its link; false for a free slot.
bool ReadLiveRecord(TDataCursor& cursor, std::int32_t n, std::vector<std::uint8_t>& image) {
  TRecord* record = nullptr;
  bool fetched = false;
  for (int attempt = 0; attempt < 3 && !fetched; ++attempt) {
    fetched = cursor.FetchRecord(n, false, record);
  }
  if (!fetched) cursor.RaiseTableError(KORVEL_NOCURRREC, "record " + std::to_string(n));
  const bool live = record->GetStatus() != kRecordFree;
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  if (live) {
    std::memcpy(image.data(), record->Data(),
                std::min<std::size_t>(image.size(), static_cast<std::size_t>(record->DataSize())));
  }
  cursor.ReleaseRecordBuffer(record);
  if (live) TDataCursor::SetRecordLink(image.data(), n);
  return live;
}

// The slots' new definitions in place, each changed slot emptied.
void InstallDefinitions(TDataCursor& cursor, const TAlterShape& before, const TAlterShape& after,
                        const std::vector<std::uint8_t>& changed, bool textChanged,
                        const TAlterTableInput& input) {
  TDataTable& table = *cursor.Table();
  for (std::int32_t s = static_cast<std::int32_t>(before.SecondaryCount);
       s > static_cast<std::int32_t>(after.SecondaryCount); --s) {
    cursor.DeleteIndexSlot(static_cast<std::uint8_t>(s), false, true);
  }
  {
    // The trees are freed under their old definitions.
    TCursorIndexKeys keys(cursor);
    for (const std::uint8_t s : changed) {
      if (s <= before.SecondaryCount && table.GetIndexRootPage(s) != 0) keys.FreeAllPages(s);
    }
    // Word keys held back belong to the old tree.
    if (ITableDeferredWork* work = table.DeferredWork(); textChanged && work != nullptr)
      work->Apply();
    if (textChanged && table.GetIndexRootPage(kFullTextSlot) != 0) {
      keys.FreeAllPages(kFullTextSlot);
    }
  }
  for (const std::uint8_t s : changed) table.SetIndexDescriptor(s, after.Indexes[s]);
  table.SetIndexCount(static_cast<std::uint8_t>(after.SecondaryCount));
  if (textChanged) {
    if (after.Indexes[kFullTextSlot].IsEmpty()) {
      table.DeleteIndexDescriptor(kFullTextSlot, true);
    } else {
      table.SetIndexDescriptor(kFullTextSlot, after.Indexes[kFullTextSlot]);
    }
    TLocaleStringList words;
    for (const std::string& word : input.StopWords) words.Add(word);
    cursor.SetTextIndexParams(&words, input.SpaceChars, input.IncludeChars);
    cursor.WriteTextIndexParams();
  }
}

struct TFillOutcome {
  bool Completed = false;
  std::vector<std::int32_t> Refused;
};

// One pass over the records: their keys into the changed slots, their
// words into a changed full-text index. Removes nothing.
TFillOutcome FillChangedIndexes(TDataCursor& cursor, const TAlterShape& after,
                                const std::vector<std::uint8_t>& changed, bool indexWords,
                                TDataLossAsker& asker) {
  TFillOutcome outcome;
  TCursorIndexKeys keys(cursor);
  std::vector<std::uint8_t> image(std::max<std::size_t>(cursor.RecordSize(), 1), 0);
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  const std::int32_t physical = cursor.GetPhysicalRecordCount();
  const std::int32_t step = std::max<std::int32_t>(cursor.GetProgressStep(), 1);
  std::int32_t reported = 0;
  for (std::int32_t n = 1; n <= physical; ++n) {
    if (ReadLiveRecord(cursor, n, image)) {
      bool refused = false;
      for (const std::uint8_t s : changed) {
        if (!after.Indexes[s].Unique) continue;
        std::fill(key.begin(), key.end(), std::uint8_t{0});
        keys.BuildKey(s, image.data(), key.data());
        if (!keys.KeyExists(s, key.data())) continue;
        if (!asker.Ask(kLossKeyViolation, IndexDisplayName(after.Indexes[s]))) return outcome;
        refused = true;
        break;
      }
      if (!refused) {
        // The slots that took the record's key, taken back if a later one
        // fails, so that a refused record is held by no changed index.
        std::vector<std::uint8_t> taken;
        try {
          for (const std::uint8_t s : changed) {
            std::fill(key.begin(), key.end(), std::uint8_t{0});
            keys.BuildKey(s, image.data(), key.data());
            keys.InsertKey(s, key.data(), n);
            taken.push_back(s);
          }
          if (indexWords) cursor.IndexRecordWords(image.data());
        } catch (const EKORVELEngineError&) {
          for (const std::uint8_t s : taken) {
            std::fill(key.begin(), key.end(), std::uint8_t{0});
            keys.BuildKey(s, image.data(), key.data());
            if (keys.KeyExists(s, key.data())) keys.DeleteKey(s, key.data());
          }
          if (!asker.Ask(kLossOther, {})) return outcome;
          refused = true;
        }
      }
      if (refused) outcome.Refused.push_back(n);
    }
    const std::int32_t percent =
        static_cast<std::int32_t>(static_cast<std::int64_t>(n) * 100 / physical);
    if (percent - reported >= step) {
      reported = percent;
      cursor.ReportProgress(percent);
    }
  }
  outcome.Completed = true;
  return outcome;
}

}  // namespace

bool AlterIndexRebuild(TDataCursor& cursor, const TAlterTableInput& input,
                       const TAlterShape& before, const TAlterShape& after,
                       TDataLossAsker& asker) {
  TDataTable& table = *cursor.Table();
  const std::string path = cursor.Directory().DirectoryPath();
  std::vector<std::uint8_t> changed;
  for (std::uint32_t s = 0; s <= after.SecondaryCount && s < kFullTextSlot; ++s) {
    if (s > before.SecondaryCount || !SameIndexDefinition(before.Indexes[s], after.Indexes[s])) {
      changed.push_back(static_cast<std::uint8_t>(s));
    }
  }
  const bool textChanged =
      !SameIndexDefinition(before.Indexes[kFullTextSlot], after.Indexes[kFullTextSlot]) ||
      !(before.TextParams == after.TextParams);
  const bool indexWords = textChanged && !after.Indexes[kFullTextSlot].IsEmpty();
  // Slots whose trees do not hold records the pass refused.
  std::vector<std::uint8_t> rebuilt = changed;
  if (indexWords) rebuilt.push_back(kFullTextSlot);

  TWriteLockScope bracket(cursor);
  table.BackupIndexFile(path);
  // Removing the refused records writes data and BLOB pages in place, and a
  // failure part-way through would leave some of them on disk: the two
  // files are copied first, so that the old index never meets records it
  // still links freed.
  bool copied = false;
  bool purging = false;
  TFillOutcome outcome;
  try {
    InstallDefinitions(cursor, before, after, changed, textChanged, input);
    outcome = FillChangedIndexes(cursor, after, changed, indexWords, asker);
    if (outcome.Completed) {
      if (!outcome.Refused.empty()) {
        copied = true;
        table.BackupRecordFiles();
        purging = true;
      }
      std::vector<std::uint8_t> image(std::max<std::size_t>(cursor.RecordSize(), 1), 0);
      for (const std::int32_t n : outcome.Refused) {
        std::fill(image.begin(), image.end(), std::uint8_t{0});
        TDataCursor::SetRecordLink(image.data(), n);
        cursor.PurgeRecordExcept(image.data(), rebuilt);
      }
      cursor.FlushBuffers({.Force = true, .OsFlush = true, .BlobsChanged = true,
                           .IndexChanged = true, .DataChanged = true});
    }
  } catch (...) {
    try {
      // Dirty pages of freed records must not be written by a later flush.
      if (purging) table.DiscardBuffers(true, false, false);
      if (copied) table.RestoreRecordFiles(purging);
      table.RestoreIndexFile(path, false, true);
      table.DiscardBuffers(true, true, true);
    } catch (...) {
      // The copies stay on disk for a repair; the rebuild's error counts.
    }
    throw;
  }
  if (copied) {
    try {
      table.RestoreRecordFiles(false);
    } catch (...) {
      // The records are removed; a copy left behind is no loss.
    }
  }
  if (!outcome.Completed) {
    table.RestoreIndexFile(path, false, true);
    table.DiscardBuffers(true, true, true);
    return false;
  }
  // The new index file stays; its copy is kept as the backup unless none
  // is wanted.
  table.RestoreIndexFile(path, true, input.NoBackup);
  AlterDefinitionsOnly(cursor, input);
  return true;
}

}  // namespace korvel
