/*
 * Brings a table of an older version to the current one by writing a complete new table under a
 * temporary name and then exchanging the files. RunTableUpgrade checks the cursor and starts
 * TTableUpgrade::Run, which reads the old header, asks the factory for a decoder, builds the new
 * table, swaps it in and runs the repair. Records and BLOB blocks are appended in their old order,
 * so old numbers still point to the right places. Records go before blocks, because the record
 * pass collects the first blocks that the block pass repacks. The old files are renamed only in
 * SwapIn, after the new table is complete and closed.
 */
#include "cursor/maintenance/upgrade_table.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/fields/field_list.h"
#include "cursor/fields/record_hash.h"
#include "cursor/maintenance/upgrade_blob_chains.h"
#include "cursor/maintenance/upgrade_convert.h"
#include "cursor/tables/table_operations.h"
#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/io/engine_file.h"
#include "storage/io/file_registry.h"
#include "storage/session/table_swap.h"

namespace korvel {
namespace {

// A time that cannot be split into day and milliseconds gives an empty text, so the status line
// then ends after "at" and the upgrade goes on.
std::string NowText() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(LocalNow(), day, ms)) return {};
  return FormatDateTimeText("c", day, ms, *CurrentFormatSettings());
}

std::string CurrentVersionText() {
  return TDataEngine::GetTableVersionText(kTableFileVersion);
}

std::string UpgradedLine(const std::string& what) {
  return what + " upgraded to latest table version " + CurrentVersionText();
}

// The table's locale formats are the process-wide ones while value texts
// are rewritten; the earlier ones come back on every path.
class TLocaleFormatsScope {
 public:
  // Saving has to come before the table's formats are installed, or the destructor would bring
  // back the wrong ones. RestoreFormatSettings serves as the setter in both directions.
  explicit TLocaleFormatsScope(std::uint32_t localeId) {
    SaveFormatSettings(saved_);
    TFormatSettings local;
    GetLocaleFormatSettings(localeId, local);
    RestoreFormatSettings(local);
  }
  ~TLocaleFormatsScope() { RestoreFormatSettings(saved_); }
  TLocaleFormatsScope(const TLocaleFormatsScope&) = delete;
  TLocaleFormatsScope& operator=(const TLocaleFormatsScope&) = delete;

 private:
  // Declared before saved_, so it is constructed first and destroyed last: it exists while the
  // constructor changes the settings and until the destructor's body has put them back.
  TFormatSettingsLock lock_;
  TFormatSettings saved_;
};

// A named step's percentages, to the log callback with the step's name and
// to the progress callback, each time they grew by the session's progress
// step, and at 100.
class TStepProgress {
 public:
  TStepProgress(const TDataCursor& cursor, std::string text, std::int64_t total)
      : cursor_(cursor), text_(std::move(text)), total_(total) {
    // A step of at least 1 keeps a session setting of 0 from reporting the same percentage for
    // record after record.
    step_ = std::max<std::int32_t>(1, cursor.GetProgressStep());
    Report(0);
  }
  // With 300 items and a step of 5, item 15 gives 5 percent and is reported, item 29 gives 9 and
  // is not, item 30 gives 10 and is. The product is formed in 64 bits, so large counts do not
  // overflow. 100 is left to Finish, which keeps it from being reported twice, and a total of 0
  // returns before the division.
  void Advance(std::int64_t done) {
    if (total_ <= 0) return;
    const auto percent = static_cast<std::int32_t>(done * 100 / total_);
    if (percent >= reported_ + step_ && percent < 100) {
      reported_ = percent;
      Report(percent);
    }
  }
  void Finish() { Report(100); }

 private:
  void Report(std::int32_t percent) {
    cursor_.ReportLogMessage(text_, percent);
    cursor_.ReportProgress(percent);
  }

  const TDataCursor& cursor_;
  std::string text_;
  std::int64_t total_;
  std::int32_t step_ = 1;
  std::int32_t reported_ = 0;
};

// One upgrade run. oldHeader_ and blobFirstBlocks_ carry state between the steps: SwapIn compares
// the file with the header read at the start, and WriteBlobBlocks repacks the chains found by
// WriteRecords. An object is meant for a single Run, as the block list is not emptied.
class TTableUpgrade {
 public:
  TTableUpgrade(TDataCursor& cursor, const TOldTableDecoderFactory& decoders,
                const TUpgradeRepair& repair, std::uint8_t option1, std::uint8_t option2)
      : cursor_(cursor),
        directory_(cursor.Directory()),
        engine_(cursor.Engine()),
        decoders_(decoders),
        repair_(repair),
        option1_(option1),
        option2_(option2),
        name_(cursor.GetDisplayName()) {}

  void Run() {
    std::array<std::uint8_t, kOldDataHeaderSize>& header = oldHeader_;
    ReadOldHeader(header);
    const std::uint8_t version = header[kOldVersionOffset];
    // The raw version byte decides before a decoder is made, so a table that is current or newer
    // ends with a status line and no file is touched.
    if (version == kTableFileVersion) {
      Status(name_ + " is already at the highest table version of " + CurrentVersionText() +
             ", upgrade aborted");
      return;
    }
    if (version > kTableFileVersion) {
      Status(name_ +
             " is already at a higher table version then the current engine version, "
             "upgrade aborted");
      return;
    }
    Status("Upgrade of table " + name_ + " to version " + CurrentVersionText() + " started at " +
           NowText());
    std::unique_ptr<IOldTableDecoder> decoder =
        decoders_(directory_, cursor_.GetTableName(), header);
    if (!decoder) Raise(KORVEL_OLDVERSION);
    TOldTableDefinition definition;
    decoder->ReadDefinition(definition);
    // The decoder's version is checked as well, because the conversions choose their rules by it
    // and not by the raw byte.
    if (definition.Header.Version >= kTableFileVersion) Raise(KORVEL_OLDVERSION);
    // Asked before the new table is begun, so a missing password ends the run with nothing to
    // clean up.
    EnsurePassword(definition.Header);

    const std::string scratch = BuildNewTable(*decoder, definition);
    SwapIn(scratch);
    // The repair works through the cursor, so it has to wait until the new files stand under the
    // table's own name. If it raises, the swap is not undone.
    repair_(cursor_, option1_, option2_);
    Status("Upgrade of table " + name_ + " to version " + CurrentVersionText() + " completed at " +
           NowText());
    // The callbacks go after the completed line, which still needs them. A caller that wants
    // messages from later work on this cursor has to set them again.
    cursor_.SetLogMessageCallback(nullptr, nullptr);
    cursor_.SetStatusMessageCallback(nullptr, nullptr);
  }

 private:
  void Status(const std::string& line) const { cursor_.ReportStatusMessage(line); }

  [[noreturn]] void Raise(ErrorCode code, const std::string& field = {},
                          const std::string& detail = {}) const {
    TErrorContext context;
    context.TableName = name_;
    context.DatabaseName = cursor_.GetDatabaseName();
    context.FieldName = field;
    context.DetailText = detail;
    engine_.RaiseDataEngineError(code, context);
  }

  // Path and table name without the data extension; callers append the live or the upgrade
  // extension to it.
  std::string BaseName() const {
    const std::string& data = engine_.TableDataExtension();
    return directory_.Path() + BaseFileName(cursor_.GetTableName(), data);
  }

  // The data file opened directly, read only: its first bytes.
  void ReadOldHeader(std::array<std::uint8_t, kOldDataHeaderSize>& header) {
    TEngineFile file(engine_);
    file.SetFileName(BaseName() + engine_.TableDataExtension());
    file.SetInMemory(directory_.IsMemory());
    file.SetReadOnly(true);
    file.Open();
    const std::int32_t got = file.ReadAt(0, header.data(), kOldDataHeaderSize, true);
    file.Close();
    // Tested after the close, so the raise does not leave the file open. A file with fewer than
    // 127 bytes is refused here, before its version byte is used.
    if (got != static_cast<std::int32_t>(kOldDataHeaderSize)) Raise(KORVEL_HEADERCORRUPT);
  }

  void EnsurePassword(const TOldTableHeader& header) {
    if (!header.Encrypted) return;
    ITableDirectory& tables = directory_;
    // Looks again after each successful request, since the password that was added may not be this
    // table's. The loop ends with an error once DoSessionPassword returns false.
    while (tables.FindSessionPassword(header.Password) == nullptr) {
      if (!tables.DoSessionPassword()) Raise(KORVEL_NOTSUFFTABLERIGHTS);
    }
  }

  // ---- The new table.

  TCreateTableInput NewTableInput(const TOldTableDefinition& old,
                                  std::vector<std::string>& renameLines) {
    const TOldTableHeader& header = old.Header;
    TCreateTableInput input;
    input.LocaleId = MakeLocaleId(header.LanguageId, header.SortId);
    input.UserMajorVersion = header.UserMajorVersion;
    input.UserMinorVersion = header.UserMinorVersion;
    // A description longer than the current limit is cut to kDescriptionLength and does not fail
    // the upgrade.
    input.Description = header.Description.substr(
        0, std::min<std::size_t>(header.Description.size(), kDescriptionLength));
    input.Encrypted = header.Encrypted;
    input.Password = header.Encrypted ? header.Password : std::string();
    input.LastAutoInc = header.LastAutoInc;
    if (old.Fields.empty() || old.Fields.size() > kMaxFieldCount) Raise(KORVEL_FLDLIMIT);
    {
      // The scope must enclose UpgradeFieldDefinitions, because value texts are read with the
      // process-wide formats. It ends with this block, so messages and later steps use the earlier
      // formats again.
      TLocaleFormatsScope formats(input.LocaleId);
      TStepProgress progress(cursor_, "Upgrading field definitions for " + name_, 1);
      input.Fields = UpgradeFieldDefinitions(header.Version, old.Fields, renameLines);
      progress.Finish();
    }
    // The bound comes before the loop below, which writes to slots of input.Indexes by this count.
    if (old.SecondaryIndexes.size() > kMaxSecondaryIndexes) Raise(KORVEL_INDEXLIMIT);
    // Slot 0 belongs to the primary index. Without an old one it keeps its initial value, which
    // stands for the RecordID primary.
    if (old.PrimaryIndex) input.Indexes[0] = UpgradeIndexDefinition(*old.PrimaryIndex);
    input.SecondaryCount = static_cast<std::uint32_t>(old.SecondaryIndexes.size());
    for (std::size_t i = 0; i < old.SecondaryIndexes.size(); ++i) {
      // Secondary indexes follow the primary: three of them, 0 to 2 in the old list, take slots 1
      // to 3.
      input.Indexes[i + 1] = UpgradeIndexDefinition(old.SecondaryIndexes[i]);
    }
    if (old.TextIndex) input.Indexes[kFullTextSlot] = UpgradeIndexDefinition(*old.TextIndex);
    // Needs the fields and the index slots filled in above, since key sizes are summed from both.
    input.IndexPageSize = IndexPageSizeFor(input);
    // Without BLOB fields the old BLOB file's size has no use (and no say).
    const bool blobFields =
        std::any_of(input.Fields.begin(), input.Fields.end(),
                    [](const FieldDescriptor& f) { return f.DataType == field_type::kBlob; });
    // The rounding can make the new blocks larger than the old ones, which is why WriteBlobBlocks
    // repacks the chains at the end.
    if (old.HasBlobFile && blobFields) input.BlobBlockSize = RoundUpToEight(old.BlobBlockSize);
    return input;
  }

  // 4096, or the next size whose pages take the largest key.
  static std::int32_t IndexPageSizeFor(const TCreateTableInput& input) {
    std::uint32_t largest = 0;
    for (std::uint32_t slot = 0; slot <= input.SecondaryCount; ++slot) {
      std::uint32_t size = 0;
      // An index whose key size cannot be summed does not count towards the page size.
      if (SumKeySize(input.Indexes[slot], input.Fields, size) == KORVEL_NONE) {
        largest = std::max(largest, size);
      }
    }
    std::int32_t page = 4096;
    // Doubles from 4096 to 8192 and so on until the largest key fits. It stops at
    // kMaxIndexPageSize even when the key still does not fit.
    while (page < static_cast<std::int32_t>(kMaxIndexPageSize) &&
           MaxKeySizeForPage(static_cast<std::uint32_t>(page)) < largest) {
      page *= 2;
    }
    return page;
  }

  // Returns the name of a finished, closed table that SwapIn can move into place. On any exception
  // the new files are dropped and the exception goes on, so the caller never gets the name of a
  // half-written table.
  std::string BuildNewTable(IOldTableDecoder& decoder, const TOldTableDefinition& old) {
    std::vector<std::string> renameLines;
    TCreateTableInput input = NewTableInput(old, renameLines);
    const std::string scratch = directory_.TempResultTableName();
    // Non-null while this method has the new table open; the catch block uses it to decide whether
    // a close is due.
    TDataTable* table = nullptr;
    try {
      table = &CreateTableFiles(directory_, scratch, input, true);
      for (const std::string& line : renameLines) Status(line);
      Status(UpgradedLine("Field definitions of " + name_));
      // Asked once, so that the references in records and the links in blocks are checked against
      // the same count.
      const std::int32_t blockCount = OldBlockCount(decoder, old);
      const std::int32_t records = WriteRecords(decoder, old, *table, blockCount);
      Status(std::to_string(records) + " records of " + name_ +
             " upgraded to latest table version " + CurrentVersionText());
      {
        // The index definitions were converted in NewTableInput already, so this step only reports
        // 0 and 100.
        TStepProgress progress(cursor_, "Upgrading index definitions for " + name_, 1);
        progress.Finish();
      }
      Status(UpgradedLine("Index definitions of " + name_));
      if (table->GetBlobFieldCount() > 0) {
        Status(UpgradedLine("BLOB header of " + name_));
        const std::int32_t blocks = WriteBlobBlocks(decoder, old, *table, blockCount);
        Status(std::to_string(blocks) + " BLOB blocks of " + name_ +
               " upgraded to latest table version " + CurrentVersionText());
      }
      // The pointer is cleared before the close. If CloseTable raises, DropNewTable then does not
      // close the same table a second time, but still deletes the files by name.
      TDataTable* closing = table;
      table = nullptr;
      directory_.CloseTable(closing, false, false, false, false);
      WriteTextParamsTo(directory_, scratch, old.TextParams.value_or(TTextIndexParams::Defaults()));
    } catch (...) {
      DropNewTable(table, scratch);
      throw;
    }
    return scratch;
  }

  std::int32_t OldBlockCount(IOldTableDecoder& decoder, const TOldTableDefinition& old) {
    if (!old.HasBlobFile) return 0;
    const std::int32_t count = decoder.BlobBlockCount();
    if (count < 0) Raise(KORVEL_HEADERCORRUPT);
    return count;
  }

  // The new table's files go again; its own failure is not the one to
  // report.
  void DropNewTable(TDataTable* table, const std::string& scratch) noexcept {
    // Two separate try blocks, so a failed close does not keep the delete from being tried.
    // Nothing may escape here: the method is noexcept and runs while another exception is being
    // handled.
    try {
      if (table != nullptr) directory_.CloseTable(table, true, false, false, false);
    } catch (...) {
    }
    try {
      if (directory_.TableExists(scratch, false, false)) directory_.DeleteTable(scratch);
    } catch (...) {
    }
  }

  // Appends record after record, so record n of the old file is record n
  // of the new one (free slots included); the free chain is set last.
  std::int32_t WriteRecords(IOldTableDecoder& decoder, const TOldTableDefinition& old,
                            TDataTable& table, std::int32_t blockCount) {
    const TOldTableHeader& header = old.Header;
    const std::span<const FieldDescriptor> fields = table.GetTableFields();
    const auto recordSize = static_cast<std::uint32_t>(table.GetRecordSize());
    TRecordUpgrader upgrader(header.Version, old.Fields, header.RecordSize, fields, recordSize,
                             old.BlobBlockSize, blockCount);
    std::string field;
    // The layout is checked once before the first record is read, as each conversion below relies
    // on the same offsets and sizes.
    if (upgrader.CheckLayout(field) != KORVEL_NONE) Raise(KORVEL_HEADERCORRUPT, field);
    TFieldList hashFields;
    {
      std::vector<TFieldDef> defs;
      for (const FieldDescriptor& stored : fields) {
        TFieldDef def;
        // Copies the descriptor part of the definition. The hash is taken over the new layout, so
        // the list comes from the new table's fields and not from the old ones.
        static_cast<FieldDescriptor&>(def) = stored;
        def.StoredNumber = stored.Number;
        defs.push_back(def);
      }
      if (hashFields.Assign(std::move(defs), recordSize) != KORVEL_NONE) {
        Raise(KORVEL_HEADERCORRUPT);
      }
    }

    const std::int32_t count = decoder.RecordCount();
    if (count < 0) Raise(KORVEL_FILECORRUPT);
    TStepProgress progress(cursor_, "Upgrading records for " + name_, count);
    std::vector<std::uint8_t> image;
    // Indexed by record number, which starts at 1; entry 0 stays unused.
    std::vector<bool> freeSlots(static_cast<std::size_t>(count) + 1, false);
    std::int32_t live = 0;
    std::int32_t largestId = 0;
    std::int32_t largestAutoInc = 0;
    std::int32_t largestBlobId = 0;
    for (std::int32_t n = 1; n <= count; ++n) {
      image.clear();
      decoder.ReadRecord(n, image);
      // A longer image is accepted, but a shorter one would let the conversion read past its end.
      if (image.size() < header.RecordSize) Raise(KORVEL_FILECORRUPT);
      TRecord* record = nullptr;
      (void)table.AllocRecord(nullptr, record);
      try {
        // The appended record must get the old number. If it did not, the free-record links would
        // point to other records.
        if (record->Number() != n) Raise(KORVEL_FILECORRUPT);
        const std::span<std::uint8_t> out(record->Data(), recordSize);
        if (const ErrorCode code = upgrader.Convert(n, count, image, out, field);
            code != KORVEL_NONE) {
          Raise(code, field);
        }
        // Counters, BLOB chains and the hash concern records in use; any other status marks the
        // slot as free for the check of the chain head below.
        if (out[kRecordStatusOffset] == kRecordInUse) {
          ++live;
          largestId = std::max(largestId, le::LoadI32(out.data() + kRecordIdOffset));
          for (const FieldDescriptor& f : fields) {
            if (f.DataType == field_type::kInteger && f.SubType == field_subtype::kAutoInc) {
              // The value starts one byte after the field's offset, behind its has-value byte.
              largestAutoInc = std::max(largestAutoInc, le::LoadI32(out.data() + f.Offset + 1));
            }
          }
          for (const FieldDescriptor& f : fields) {
            if (f.DataType != field_type::kBlob || out[f.Offset] == 0) continue;
            const std::int32_t first = le::LoadI32(out.data() + f.Offset + 1);
            // A reference is the has-value byte, then the first block at 1 and the BLOB id at 5. A
            // first block of 0 has no chain to repack, though its id still counts.
            if (first > 0) blobFirstBlocks_.push_back(first);
            largestBlobId = std::max(largestBlobId, le::LoadI32(out.data() + f.Offset + 5));
          }
          // Hashed after the conversion, because the hash must describe the bytes that the new
          // table stores.
          const TDigest hash = ComputeRecordHash(hashFields, out, false);
          std::copy(hash.begin(), hash.end(), out.begin() + kRecordHashOffset);
        } else {
          freeSlots[static_cast<std::size_t>(n)] = true;
        }
        record->SetDirty(true);
      } catch (...) {
        // The buffer is released on the failing path too, before DropNewTable closes the table.
        table.ReleaseRecordBuffer(record);
        throw;
      }
      table.ReleaseRecordBuffer(record);
      progress.Advance(n);
    }
    progress.Finish();

    const std::int32_t head = header.FreeRecord;
    // The head is kept only if it names a free slot. With 10 records, a head of 12 is out of range
    // and a head of 4 that is in use would let a live record be overwritten, so both become 0, an
    // empty chain.
    table.SetFreeRecord(
        head >= 1 && head <= count && freeSlots[static_cast<std::size_t>(head)] ? head : 0);
    // The table's count covers live records, while the method returns the number of slots, free
    // ones included.
    table.SetRecordCount(live);
    // The larger value wins in case the old header lags behind its records: 40 in the header and
    // 57 in a record gives 57.
    table.SetNextRecordID(std::max(header.LastRecordID, largestId));
    table.SetNextAutoInc(std::max(header.LastAutoInc, largestAutoInc));
    // New BLOBs must not take an id the records were given: the ones given
    // by position, and the ones a version-5 table brought along.
    const std::int64_t lastBlobId =
        std::max<std::int64_t>(std::int64_t{count} * upgrader.BlobFieldCount(), largestBlobId);
    for (std::int64_t id = 0; id < lastBlobId; ++id) (void)table.TakeNextBlobID();
    return count;
  }

  // Appends block after block, so block n of the old file is block n of
  // the new one; the free chain is set last.
  std::int32_t WriteBlobBlocks(IOldTableDecoder& decoder, const TOldTableDefinition& old,
                               TDataTable& table, std::int32_t count) {
    const std::uint8_t version = old.Header.Version;
    TBlobFile& file = table.BlobFile();
    const auto payload = static_cast<std::uint32_t>(file.Payload());
    TStepProgress progress(cursor_, "Upgrading BLOB blocks for " + name_, count);
    TOldBlobBlock block;
    for (std::int32_t n = 1; n <= count; ++n) {
      block.Payload.clear();
      decoder.ReadBlobBlock(n, block);
      // The last argument is the smaller of the new block's room and the bytes delivered: 500 and
      // 300 give 300. The used size must stay within it, because WriteData below copies that many
      // bytes out of block.Payload.
      const BlobBlockHeader converted = UpgradeBlobBlockHeader(
          version, block.Header, n, old.BlobBlockSize, count,
          std::min<std::uint32_t>(payload, static_cast<std::uint32_t>(block.Payload.size())));
      TBlock* target = file.TakeNewBlock();
      try {
        // The links were converted for old block numbers, so a block that lands on another number
        // would break the chains.
        if (target->Number() != n) Raise(KORVEL_MEMOCORRUPT);
        if (converted.UsedBytes > 0) {
          (void)target->WriteData(0, converted.UsedBytes, block.Payload.data());
        }
        target->SetPriorBlock(converted.PriorBlock);
        target->SetNextBlock(converted.NextBlock);
        target->SetBlobID(converted.BlobID);
        target->SetBlobSize(converted.BlobSize);
        target->SetDirty(true);
      } catch (...) {
        file.ReleaseBlock(target);
        throw;
      }
      file.ReleaseBlock(target);
      progress.Advance(n);
    }
    progress.Finish();
    std::int32_t head = 0;
    // A head that does not convert to a block of this file gives an empty free chain. The upgrade
    // goes on, and the blocks of that chain are just not reused through it.
    if (!OldBlobPositionToBlock(version, old.BlobFreeHead, old.BlobBlockSize, count, head)) {
      head = 0;
    }
    // Set after the last append and before the repacking, which works on the finished file.
    table.SetFreeBlock(head);
    // Blocks grew by the rounding: each value fills its blocks again.
    (void)RepackBlobChains(file, blobFirstBlocks_);
    return count;
  }

  // ---- The swap.

  struct FileNames {
    // The extension a file has in use, and the one the old file is kept under after the upgrade.
    const std::string& Live;
    const std::string& Upgrade;
  };

  // Checks that the old files are unchanged, clears away old copies, renames the live files and
  // puts the new table in their place. A failure on the way undoes the renames done so far, drops
  // the new table and passes the error on.
  void SwapIn(const std::string& scratch) {
    TFileRegistry& registry = GetFileRegistry(engine_, directory_.IsMemory());
    const std::string base = BaseName();
    const FileNames files[] = {
        {engine_.TableDataExtension(), engine_.TableDataUpgradeExtension()},
        {engine_.TableIndexExtension(), engine_.TableIndexUpgradeExtension()},
        {engine_.TableBlobExtension(), engine_.TableBlobUpgradeExtension()}};
    // The renames that succeeded, in order, so that a failure undoes exactly these.
    std::vector<std::pair<std::string, std::string>> moved;
    try {
      // Whoever changed the old files meanwhile (an upgrade of its own)
      // keeps them: nothing is moved.
      std::array<std::uint8_t, kOldDataHeaderSize> now{};
      ReadOldHeader(now);
      if (now != oldHeader_) Raise(KORVEL_OSEACCES);
      // The table has to be let go before its files are renamed.
      directory_.ReleaseTable(cursor_.GetTableName());
      for (const FileNames& names : files) {
        // Copies left by an earlier upgrade would stand in the way of the renames below.
        if (!registry.FileExists(base + names.Upgrade)) continue;
        // The registry returns a negated error code on failure, so -result is the code to raise.
        if (const std::int32_t result = registry.DeleteFile(base + names.Upgrade); result < 0) {
          Raise(static_cast<ErrorCode>(-result));
        }
      }
      // The data file first: from here on the name opens nothing until
      // the new table has it.
      for (const FileNames& names : files) {
        const std::string from = base + names.Live;
        // A table need not have each of the three files; one without BLOB fields has no BLOB file.
        if (!registry.FileExists(from)) continue;
        const std::string to = base + names.Upgrade;
        if (const std::int32_t result = registry.RenameFile(from, to); result < 0) {
          Raise(static_cast<ErrorCode>(-result));
        }
        moved.emplace_back(from, to);
      }
      // After success this code leaves the old files under their upgrade extensions; a later
      // upgrade of the same table clears them in the loop above.
      SwapTableIn(directory_, scratch, cursor_.GetTableName(), false);
    } catch (...) {
      // Undone in reverse, so the data file comes back last and the name opens nothing until the
      // index and BLOB files are in place. Rename results are ignored, to keep the first error as
      // the one reported.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        (void)registry.RenameFile(it->second, it->first);
      }
      // No table pointer is passed, as BuildNewTable has closed the new table already.
      DropNewTable(nullptr, scratch);
      throw;
    }
  }

  TDataCursor& cursor_;
  TDataDirectory& directory_;
  TDataEngine& engine_;
  // Held by reference, like the repair below, so both must outlive the run.
  const TOldTableDecoderFactory& decoders_;
  const TUpgradeRepair& repair_;
  std::uint8_t option1_;
  std::uint8_t option2_;
  std::string name_;
  // The first bytes of the old data file as the gate read them.
  std::array<std::uint8_t, kOldDataHeaderSize> oldHeader_{};
  // The first block of every BLOB value of a live record.
  std::vector<std::int32_t> blobFirstBlocks_;
};

}  // namespace

TOldTableDecoderFactory BuiltInOldTableDecoders() {
  return
      [](TDataDirectory& directory, const std::string& tableName,
         const std::array<std::uint8_t, kOldDataHeaderSize>&) -> std::unique_ptr<IOldTableDecoder> {
        // Raised through the directory's engine with the table and database named, before any new
        // file exists.
        TErrorContext context;
        context.TableName = tableName;
        context.DatabaseName = directory.GetLocation();
        directory.Engine().RaiseDataEngineError(KORVEL_OLDVERSION, context);
      };
}

TUpgradeRepair ClosingUpgradeRepair() {
  // Run calls this after the swap, so it checks and repairs the new table. Both options pass
  // through unchanged, and the result is not looked at.
  return [](TDataCursor& cursor, std::uint8_t option1, std::uint8_t option2) {
    (void)cursor.VerifyRepairTable(false, true, false, true, option1, option2);
  };
}

void RunTableUpgrade(TDataCursor& cursor, const TOldTableDecoderFactory& decoders,
                     const TUpgradeRepair& repair, std::uint8_t option1, std::uint8_t option2) {
  // Open work is committed first; then the cursor must be closed, exclusive and writable. These
  // checks come before any file is read, and TTableUpgrade does not repeat them.
  cursor.CommitBeforeMaintenance();
  cursor.RequireClosed();
  cursor.RequireExclusive();
  cursor.RequireWritable();
  TTableUpgrade(cursor, decoders, repair, option1, option2).Run();
}

}  // namespace korvel
