// The walks the file targets share (fuzz_tables.h).
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_tables.h"
#include "storage/engine/engine_error.h"
#include "storage/table/blob_file.h"
#include "storage/table/index_file.h"

namespace korvel::fuzz {

// Engine errors are an accepted outcome for arbitrary bytes and are swallowed. Any other exception
// leaves the function and reaches the fuzzer.
void ExerciseDataFile(IDataFileOwner& owner, TBaseFile& input, bool maintenance) {
  TDataFile file(Engine(), owner);
  file.SetMaintenanceOpen(maintenance);
  try {
    file.OpenShared(input, true);
    file.Open();
    RepairLog log;
    (void)file.RepairFile(&log, true);
    // Has its own handler so that a header that fails the check does not keep the records below
    // from being read.
    try {
      file.VerifyHeader();
    } catch (const EKORVELEngineError&) {
    }
    // The count comes from the input, so 64 bounds the work. Zero or a negative count reads
    // nothing.
    const std::int32_t count = std::min(file.GetPhysicalRecordCount(), 64);
    // Records count from 1. An engine error here ends the walk and also skips the free chain
    // check.
    for (std::int32_t n = 1; n <= count; ++n) {
      TBuffer* buffer = nullptr;
      file.GetBuffer(nullptr, 0, n, true, kReadDirectionForward, buffer);
      file.ReleaseBuffer(buffer);
    }
    std::int32_t length = 0;
    bool sound = false;
    (void)file.CheckFreeChain(nullptr, length, sound);
  } catch (const EKORVELEngineError&) {
  }
  file.DiscardBuffers();
  file.Close();
}

void ExerciseIndexFile(TableContext& table, TBaseFile& input, bool strict) {
  TIndexFile file(Engine(), table, table);
  try {
    file.OpenShared(input, true);
    // Strict inputs must pass the normal open; the others use the repair open, so the walk can
    // also be tried on files opened that way.
    if (strict) {
      file.Open();
    } else {
      file.OpenForRepair();
    }
    (void)file.RepairFile(&table, true);
    try {
      file.VerifyHeader();
    } catch (const EKORVELEngineError&) {
    }
    // Each page is read under every slot, whichever tree it belongs to. With five secondary
    // indexes that is eight slots, so 24 pages give at most 192 reads.
    std::vector<std::uint8_t> slots = {kNoIndexSlot, static_cast<std::uint8_t>(kFullTextSlot)};
    for (std::uint8_t s = 0; s <= file.GetSecondaryCount(); ++s) slots.push_back(s);
    const std::int32_t count = std::min(file.GetBufferCount(), 24);
    for (std::int32_t n = 1; n <= count; ++n) {
      for (std::uint8_t slot : slots) {
        // A failure costs only this pair of page and slot.
        try {
          TPage* page = nullptr;
          file.GetPage(nullptr, slot, n, page);
          // Walk the entries the way the tree code does.
          for (std::int32_t e = 1; e <= page->GetKeyCount(); ++e) {
            (void)page->GetEntryKey(e);
            (void)page->GetEntryLink(e);
            (void)page->GetEntryRecordCount(e);
          }
          (void)page->GetTotalRecordCount();
          (void)page->IsOverfull();
          file.ReleasePage(page);
          // Drops the cached page, so the next slot reads page n again under its own parameters.
          file.DiscardBuffers();
        } catch (const EKORVELEngineError&) {
        }
      }
    }
  } catch (const EKORVELEngineError&) {
  }
  file.DiscardBuffers();
  try {
    file.Close();
  } catch (const EKORVELEngineError&) {
  }
}

void ExerciseBlobFile(TableContext& table, std::uint8_t level, TBaseFile& input, bool strict) {
  TBlobFile file(Engine(), table, table);
  try {
    file.OpenShared(input, true);
    if (strict) {
      file.Open();
    } else {
      file.OpenForRepair();
    }
    (void)file.RepairFile(&table, true);
    try {
      file.VerifyHeader();
    } catch (const EKORVELEngineError&) {
    }
    const std::int32_t count = std::min(file.GetBufferCount(), 16);
    // Every block number is tried as the head of a chain, including blocks that lie in the middle
    // of one.
    for (std::int32_t first = 1; first <= count; ++first) {
      try {
        TBlock* block = nullptr;
        file.GetBlock(nullptr, first, block);
        // The id is taken from the block itself so that the reference below names the block as
        // stored. It is copied before the block is released.
        const std::int32_t id = block->GetBlobID();
        file.ReleaseBlock(block);
        TBlobBuffer buffer(nullptr, Engine());
        FieldDescriptor field;
        field.DataType = field_type::kBlob;
        // The level comes from the caller, as no table field describes these values.
        field.BlobCompression = level;
        buffer.SetField(field);
        buffer.SetReference({first, id});
        (void)file.ReadBlobChain(nullptr, buffer);
      } catch (const EKORVELEngineError&) {
      }
    }
  } catch (const EKORVELEngineError&) {
  }
  file.DiscardBuffers();
  try {
    file.Close();
  } catch (const EKORVELEngineError&) {
  }
}

}  // namespace korvel::fuzz
