// The two steps of the shared table's undo journal.

#include "storage/table/table_journal.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "storage/table/data_table.h"

namespace korvel {

namespace {

// The dirty buffers of `file` numbered up to `last`, ascending: a walk of
// the cache, whose size the settings bound, never of the file's numbers.
std::vector<std::int32_t> DirtyInside(const TBufferedFile& file, std::int32_t last) {
  std::vector<std::int32_t> numbers;
  if (!file.HasDirtyBuffers()) return numbers;
  numbers.reserve(file.DirtyCount());
  for (const TBuffer* buffer = file.MostRecent(); buffer != nullptr; buffer = buffer->LessRecent()) {
    if (buffer->Dirty() && buffer->Number() <= last) numbers.push_back(buffer->Number());
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

void ArmTableJournal(TDataTable& table) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TBlobFile& blob = table.BlobFile();
  // The buffers that lie inside the file: appended ones have nothing to undo.
  const auto held = [](TBufferedFile& file) {
    const std::int64_t area = file.GetSize() - file.GetFirstBufferOffset();
    const std::int64_t size = file.GetBufferSize();
    const std::int64_t count = area > 0 && size > 0 ? area / size : 0;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
  };
  TJournalTarget targets[kJournalFileCount] = {
      {&data, data.DescriptorsChanged() ? DataFirstBufferOffset(data.GetFieldCount())
                                        : std::int64_t{kTableFileHeaderSize},
       {}},
      {index.IsOpen() ? &index : nullptr,
       index.IsOpen() && index.DescriptorsChanged() ? kIndexFirstBufferOffset
                                                    : std::int64_t{kTableFileHeaderSize},
       {}},
      {blob.IsOpen() ? &blob : nullptr, std::int64_t{kTableFileHeaderSize}, {}},
  };
  for (TJournalTarget& target : targets) {
    if (target.file != nullptr) target.dirty = DirtyInside(*target.file, held(*target.file));
  }
  table.CommitJournal().Arm(targets);
}

bool RollBackCutWriteBack(TDataTable& table) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TBlobFile& blob = table.BlobFile();
  if (!data.IsOpen()) return false;
  TBufferedFile* const files[kJournalFileCount] = {&data, index.IsOpen() ? &index : nullptr,
                                                   blob.IsOpen() ? &blob : nullptr};
  if (!table.CommitJournal().RollBack(files)) return false;
  // What the caches hold of the cut write-back is gone from the files.
  data.DiscardBuffers();
  data.ReadHeader();
  data.ReadFieldDescriptors();
  if (files[1] != nullptr) {
    index.DiscardBuffers();
    index.ReadHeader();
    index.ReadIndexDescriptors();
  }
  if (files[2] != nullptr) {
    blob.DiscardBuffers();
    blob.DropDeferredFrees();
    blob.ReadHeader();
  }
  // The update counter moves, so that other processes drop what they
  // cached of the cut write-back's pages.
  (void)data.WriteHeader(true);
  data.Flush();
  return true;
}

}  // namespace korvel
