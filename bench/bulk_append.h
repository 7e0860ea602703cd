#pragma once

// Fills a benchmark's table as an append would leave it, without the
// per-record cost of the write path (the benchmarks measure reads): each
// record image is stored in a new slot with its RecordID, and its key goes
// straight into the tree of every index slot asked for.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/keys/index_key_builder.h"
#include "storage/table/data_file.h"

namespace korvel::bench {

// `writer` holds the table open; `setRow(i, image)` writes the field values
// of record i (1..rows) into a zeroed record image.
template <class SetRow>
void BulkAppend(TDataCursor& writer, std::int32_t rows, const std::vector<std::uint8_t>& slots,
                SetRow setRow) {
  std::vector<FieldDescriptor> fields;
  for (std::int32_t f = 1; f <= writer.GetTableFieldCount(); ++f)
    fields.push_back(writer.TableFieldDefByNumber(f));
  std::vector<TIndexKeyLayout> layouts(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (MakeKeyLayout(slots[s], writer.GetIndexDef(slots[s]), fields, 0, nullptr, layouts[s]) !=
        KORVEL_NONE)
      throw std::runtime_error("layout");
  }
  writer.BeginWriteLock();
  {
    std::vector<std::unique_ptr<TCursorPageStore>> stores;
    std::vector<std::unique_ptr<TIndexTree>> trees;
    for (std::size_t s = 0; s < slots.size(); ++s) {
      stores.push_back(std::make_unique<TCursorPageStore>(writer, slots[s]));
      trees.push_back(std::make_unique<TIndexTree>(layouts[s], *stores.back()));
    }
    std::vector<std::uint8_t> image(writer.RecordSize());
    std::vector<std::uint8_t> key(kKeyBufferSize);
    for (std::int32_t i = 1; i <= rows; ++i) {
      std::fill(image.begin(), image.end(), 0);
      setRow(i, image);
      TRecord* record = nullptr;
      if (!writer.AllocRecord(record)) throw std::runtime_error("alloc");
      std::memcpy(record->Data() + kRecordPrefixSize, image.data() + kRecordPrefixSize,
                  static_cast<std::size_t>(record->DataSize()) - kRecordPrefixSize);
      record->SetStatus(kRecordInUse);
      const std::int32_t recordId = writer.TakeNextRecordID();
      record->SetRecordID(recordId);
      // The RecordID makes the keys of a non-unique index unique.
      TDataCursor::SetRecordID(image.data(), recordId);
      record->SetDirty(true);
      const std::int32_t n = record->Number();
      writer.ReleaseRecordBuffer(record);
      for (std::size_t s = 0; s < slots.size(); ++s) {
        BuildIndexKey(layouts[s], fields, image, key);
        trees[s]->InsertIndexKey(key.data(), n);
      }
      writer.IncRecordCount();
    }
  }
  writer.FlushBuffers({.IndexChanged = true, .DataChanged = true});
  writer.EndWriteLock();
}

}  // namespace korvel::bench
