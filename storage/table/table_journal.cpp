// The two steps of the shared table's undo journal.

#include "storage/table/table_journal.h"

#include <algorithm>
#include <vector>

#include "storage/table/data_table.h"

namespace korvel {

namespace {

// The dirty buffers of `file` that lie inside its first `held` buffers,
// read in steps so that a large file costs no large flag array.
std::vector<std::int32_t> DirtyInside(const TBufferedFile& file, std::int64_t held) {
  std::vector<std::int32_t> numbers;
  if (!file.HasDirtyBuffers()) return numbers;
  constexpr std::int32_t kStep = 1 << 16;
  std::vector<std::uint8_t> flags(kStep);
  for (std::int64_t first = 1; first <= held; first += kStep) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(kStep, held - first + 1));
    std::fill_n(flags.begin(), count, 0);
    file.MarkDirty(static_cast<std::int32_t>(first), count, flags.data());
    for (std::int32_t i = 0; i < count; ++i) {
      if (flags[static_cast<std::size_t>(i)] != 0) numbers.push_back(static_cast<std::int32_t>(first) + i);
    }
  }
  return numbers;
}

}  // namespace

void ArmTableJournal(TDataTable& table) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  TBlobFile& blob = table.BlobFile();
  const auto held = [](TBufferedFile& file) {
    const std::int64_t area = file.GetSize() - file.GetFirstBufferOffset();
    const std::int64_t size = file.GetBufferSize();
    return area > 0 && size > 0 ? area / size : 0;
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
