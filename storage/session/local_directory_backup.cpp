// Backup and restore of a database directory: the chosen tables, whole,
// into one backup file (backup_format.h) and back.
//
// Backup holds the database-wide transaction region, so other processes
// read on but cannot write; restore holds it and the database-wide write
// region, so they cannot read the tables while they are replaced. Restore
// never writes over a live file: each table is written under a name of its
// own beside it, checked, and swapped in (table_swap.h).

#include <exception>
#include <functional>

#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "platform/file.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/backup_format.h"
#include "storage/session/backup_log.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/local_directory_store.h"
#include "storage/session/table_swap.h"

namespace korvel {
namespace {

// Copies a directory's tables into a single backup file, lists what such a file holds, and puts
// chosen tables back. Small scope objects own the database locks, opened tables and temporary
// files, so an exception anywhere undoes the unfinished work before the outer handler logs it and
// returns false. Backup streams the files of one table after another into a temporary file that
// replaces the target at the end. Restore walks the backup's table blocks in order and finishes
// one table, swap included, before it starts the next.
std::string NowText() {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!DateTimeToParts(LocalNow(), day, ms)) return {};
  return FormatDateTimeText("c", day, ms, *CurrentFormatSettings());
}

// A drive colon also ends the directory part: both "C:\data\orders.x" and "C:orders.x" give
// "orders.x". A path without a separator comes back whole.
std::string FilePart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Keeps the trailing separator so that a file name can be appended directly: "D:\bk\full.x" gives
// "D:\bk\". Without a slash or backslash the result is empty.
std::string DirectoryPart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The log and progress handlers of one run, when wanted and installed, and
// the progress texts of the copy routines.
class TBackupReporter {
 public:
  TBackupReporter(TDataDirectory& directory, bool logWanted, bool progressWanted)
      : directory_(directory), logWanted_(logWanted), progressWanted_(progressWanted) {}

  void Log(const std::string& text) const {
    if (logWanted_ && directory_.BackupLogHandler().Installed()) {
      directory_.BackupLogHandler()(text);
    }
  }

  // The copy routines' callback: the file's kind comes from its extension;
  // the table shown is the file's own name, or `shownName` for a restore,
  // whose files carry a temporary name until they are swapped in.
  CopyProgressHandler ProgressCallback(const std::string& shownName) const {
    // An empty callback stands for no reporting, so the copy routines get one whether or not
    // progress is wanted.
    if (!progressWanted_ || !directory_.BackupProgressHandler().Installed()) return {};
    TDataEngine& engine = directory_.Engine();
    // The handler is copied and then captured by value, as is the shown name, so the callback does
    // not depend on this reporter. The engine is captured by reference and must outlive the
    // callback.
    const TBackupProgressHandler handler = directory_.BackupProgressHandler();
    return [&engine, handler, shownName](void*, const std::string& fileName,
                                         std::int32_t percent) {
      const std::string name = FilePart(fileName);
      const std::size_t dot = name.find_last_of('.');
      // This view points into the local name, so it is valid only within this call.
      const std::string_view ext =
          dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
      const char* suffix = nullptr;
      std::string extension;
      if (CompareNames(ext, engine.TableDataExtension()) == 0) {
        suffix = " (data)";
      } else if (CompareNames(ext, engine.TableIndexExtension()) == 0) {
        suffix = " (indexes)";
      } else if (CompareNames(ext, engine.TableBlobExtension()) == 0) {
        suffix = " (BLOBs)";
      } else {
        return;  // other files are not reported
      }
      extension = ext;
      const std::string shown = shownName.empty() ? RemoveExtension(name, extension) : shownName;
      handler(shown + suffix, static_cast<std::uint16_t>(percent));
    };
  }

 private:
  TDataDirectory& directory_;
  bool logWanted_;
  bool progressWanted_;
};

// Releases the database-wide regions this run took, on every way out.
class TDatabaseLockHold {
 public:
  // A null lock object turns every method here into a no-op; Backup passes null for a read-only
  // directory.
  explicit TDatabaseLockHold(TDataDirectoryLocks* locks) : locks_(locks) {}
  // Releases in the reverse order of taking, write before transaction. Each unlock has its own try
  // block, so a failure of the first does not keep the second from running, and nothing escapes
  // the destructor.
  ~TDatabaseLockHold() {
    if (locks_ == nullptr) return;
    try {
      if (write_) locks_->DatabaseWriteUnlock();
    } catch (...) {
      // The lock file's close drops it at the latest.
    }
    try {
      if (trans_) locks_->DatabaseTransUnlock();
    } catch (...) {
      // As above.
    }
  }
  TDatabaseLockHold(const TDatabaseLockHold&) = delete;
  TDatabaseLockHold& operator=(const TDatabaseLockHold&) = delete;

  void TakeTrans() {
    if (locks_ == nullptr) return;
    locks_->DatabaseTransLock();
    // Set only after the lock call returns. If that call throws, the destructor must not release a
    // region this run never got.
    trans_ = true;
  }
  void TakeWrite() {
    if (locks_ == nullptr) return;
    locks_->DatabaseWriteLock();
    write_ = true;
  }
  void ReleaseWrite() {
    if (locks_ == nullptr || !write_) return;
    // Cleared before the unlock, so if that throws, the error reaches the caller and the
    // destructor does not try again.
    write_ = false;
    locks_->DatabaseWriteUnlock();
  }

 private:
  TDataDirectoryLocks* locks_;
  bool trans_ = false;
  bool write_ = false;
};

// A table opened through the directory for the length of one step.
class TOpenedTable {
 public:
  // If the open throws, no object exists and there is nothing to close. Otherwise the table
  // belongs to this object until Close gives it back to the directory.
  TOpenedTable(TDataDirectory& directory, const std::string& name, bool exclusive)
      : directory_(directory),
        table_(&directory.OpenTable(name, {}, true, false, false, false, exclusive, false)) {}
  ~TOpenedTable() {
    try {
      Close();
    } catch (...) {
      // The step's own failure is the one reported.
    }
  }
  TOpenedTable(const TOpenedTable&) = delete;
  TOpenedTable& operator=(const TOpenedTable&) = delete;

  TDataTable& Table() const { return *table_; }
  // Call this explicitly where a failed close must fail the step, because the destructor swallows
  // the error. A second call does nothing.
  void Close() {
    if (table_ == nullptr) return;
    TDataTable* table = table_;
    // Forgotten before the directory is called, so a close that throws is not repeated by the
    // destructor.
    table_ = nullptr;
    directory_.CloseTable(table, false, false, false, false);
  }

 private:
  TDataDirectory& directory_;
  TDataTable* table_;
};

// The backup file, written under a name of its own beside the target and
// put in its place only when complete; removed on any failure before.
class TBackupTarget {
 public:
  TBackupTarget(TDataEngine& engine, std::string targetName)
      : engine_(engine), registry_(GetFileRegistry(engine, false)), target_(std::move(targetName)),
        file_(engine) {}
  // The file is closed before it is deleted. An empty temporary name means that Create never
  // reserved one or that Commit has already moved the file into place, so there is nothing to
  // remove.
  ~TBackupTarget() {
    file_.Close();
    if (!tempName_.empty()) (void)registry_.DeleteFile(tempName_);
  }
  TBackupTarget(const TBackupTarget&) = delete;
  TBackupTarget& operator=(const TBackupTarget&) = delete;

  TEngineFile& File() { return file_; }

  void Create() {
    std::string reserved;
    const std::int32_t result =
        registry_.MakeUniqueFileName(DirectoryPart(target_), ".tmp", reserved);
    // A negative result is a negated error code: -5 would be raised as error 5.
    if (result < 0) Raise(static_cast<ErrorCode>(-result));
    // Recorded before the file is created, so the destructor also cleans up when CreateFile fails.
    tempName_ = reserved;
    file_.SetInMemory(false);
    file_.SetFileName(tempName_);
    file_.CreateFile();
  }

  void Commit() {
    // The contents are flushed and the handle closed before the rename, so the target name never
    // stands for a file that is still being written.
    file_.Flush();
    file_.Close();
    bool replaced = false;
    {
      // The registry's lock is held just for the replacement and is released before an error is
      // raised.
      TLockGuard guard(engine_.FileRegistryLock(false));
      replaced = platform::ReplaceFile(tempName_, target_);
    }
    // The temporary name is still set at this point, so a failed replacement leaves its removal to
    // the destructor.
    if (!replaced) Raise(engine_.CaptureOsError());
    tempName_.clear();
  }

 private:
  [[noreturn]] void Raise(ErrorCode code) const {
    TErrorContext context;
    context.TableName = target_;
    engine_.RaiseDataEngineError(code, context);
  }

  TDataEngine& engine_;
  TFileRegistry& registry_;
  std::string target_;
  std::string tempName_;
  TEngineFile file_;
};

// The files of a table being restored under a temporary name; removed on
// every way out unless swapped in.
class TRestoreScratch {
 public:
  explicit TRestoreScratch(TDataDirectory& directory)
      : engine_(directory.Engine()),
        registry_(GetFileRegistry(directory.Engine(), directory.IsMemory())) {
    // Base is the full path without an extension; the data, index and BLOB names differ only in
    // what is appended to it.
    name_ = directory.TempResultTableName();
    base_ = directory.Path() + BaseFileName(name_, engine_.TableDataExtension());
  }
  // Goes by which files exist, not by how far the restore came, so it suits a half-written table
  // as well as one already swapped in. The fourth extension is one that FileName never hands out.
  ~TRestoreScratch() {
    for (const std::string* extension :
         {&engine_.TableDataExtension(), &engine_.TableIndexExtension(),
          &engine_.TableBlobExtension(), &engine_.TableDataTempExtension()}) {
      const std::string file = base_ + *extension;
      if (registry_.FileExists(file)) (void)registry_.DeleteFile(file);
    }
  }
  TRestoreScratch(const TRestoreScratch&) = delete;
  TRestoreScratch& operator=(const TRestoreScratch&) = delete;

  const std::string& Name() const { return name_; }
  std::string FileName(TBackupFileKind kind) const {
    switch (kind) {
      case TBackupFileKind::kData:
        return base_ + engine_.TableDataExtension();
      case TBackupFileKind::kIndex:
        return base_ + engine_.TableIndexExtension();
      case TBackupFileKind::kBlob:
        // The BLOB case leaves the switch for the final return, which gives the function a result
        // on every path.
        break;
    }
    return base_ + engine_.TableBlobExtension();
  }

 private:
  TDataEngine& engine_;
  TFileRegistry& registry_;
  std::string name_;
  std::string base_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Backup

bool TLocalDirectoryStore::Backup(const std::string& backupFileName,
                                  const std::string& description, bool logWanted,
                                  bool progressWanted, const std::vector<std::string>& tableNames,
                                  std::uint8_t compressionLevel) {
  TDataDirectory& d = directory_;
  TBackupReporter reporter(d, logWanted, progressWanted);
  const std::string location = d.GetLocation();
  try {
    // Done before the database-wide lock is taken, so this session's own open changes are
    // committed and part of the copy. A failure here ends in the handler below like any other.
    d.CommitPendingTransaction();
    reporter.Log("Backup of database " + location + " started at " + NowText());
    TDatabaseLockHold locks(d.ReadOnly() ? nullptr : d.Locks());
    // Held across all the tables, not taken per table, so no other process can change a later
    // table after an earlier one has been copied.
    locks.TakeTrans();

    // Declared after the lock holder and therefore destroyed before it: on failure the temporary
    // file is removed while the lock is still held.
    TBackupTarget target(d.Engine(), backupFileName);
    target.Create();
    reporter.Log("Backup file " + backupFileName + " created");

    const std::string& dataExtension = d.Engine().TableDataExtension();
    TBackupHeader header;
    header.Signature = d.Engine().SignatureDigest();
    header.BackupTime = LocalNow();
    header.Description = description;
    for (const std::string& name : tableNames) {
      // Names are stored without the data extension; Restore strips it from the requested names in
      // the same way before comparing.
      header.TableNames.push_back(RemoveExtension(name, dataExtension));
    }
    TBackupWriter writer(target.File());
    writer.WriteHeader(header);

    const std::int32_t step = d.GetProgressStep();
    const std::int32_t level = compressionLevel;
    for (const std::string& name : tableNames) {
      reporter.Log("Starting backup of table " + name);
      // Opened shared, since reading the files is all that is needed and others may keep the table
      // open.
      TOpenedTable opened(d, name, false);
      TDataTable& table = opened.Table();
      const CopyProgressHandler progress = reporter.ProgressCallback({});
      // Goes into the data file's entry and also decides whether a third file follows; a table
      // with no BLOB fields gets only data and index entries.
      const std::int32_t blobFields = table.GetBlobFieldCount();

      TEngineFile& data = table.DataFile();
      reporter.Log("Backing up table " + name + " (data) " + std::to_string(data.GetSize()) +
                   " bytes");
      writer.WriteDataFile(FilePart(data.FileName()), blobFields, data, level, step, progress,
                           nullptr);
      TEngineFile& index = table.IndexFile();
      reporter.Log("Backing up table " + name + " (index) " + std::to_string(index.GetSize()) +
                   " bytes");
      writer.WriteIndexFile(FilePart(index.FileName()), index, level, step, progress, nullptr);
      if (blobFields > 0) {
        TEngineFile& blob = table.BlobFile();
        reporter.Log("Backing up table " + name + " (BLOBs) " + std::to_string(blob.GetSize()) +
                     " bytes");
        writer.WriteBlobFile(FilePart(blob.FileName()), blob, level, step, progress, nullptr);
      }
      // Closed here and not left to the destructor, so a failing close fails the backup and the
      // table is shut before the next one opens.
      opened.Close();
      reporter.Log("Backup of table " + name + " completed");
    }
    // The backup has to be finished before it replaces the target. An exception up to this point
    // leaves an earlier backup of that name as it was.
    writer.Finish();
    target.Commit();
    reporter.Log("Backup of database " + location + " completed at " + NowText());
    return true;
  } catch (...) {
    // The locals of the try block are gone by now: the table is closed, the temporary file deleted
    // and the lock released. The reporter and location are declared outside it so that they can
    // still be used here.
    reporter.Log(BackupFailureLine("backup", location, std::current_exception()));
    return false;
  }
}

// ---------------------------------------------------------------------------
// Backup info

bool TLocalDirectoryStore::ReadBackupInfo(const std::string& backupFileName,
                                          std::string& description, double& backupTime,
                                          std::vector<std::string>& tableNames) {
  TDataEngine& engine = directory_.Engine();
  try {
    TEngineFile file(engine);
    // A backup is a file on disk even when the directory itself is in memory.
    file.SetInMemory(false);
    file.SetReadOnly(true);
    file.SetFileName(backupFileName);
    file.Open();
    // The extension list is empty because only the header is read here, not the table blocks.
    TBackupReader reader(file, engine.SignatureDigest(), {});
    TBackupHeader header = reader.ReadHeader();
    // The outputs are filled only once the whole header has been read. When that fails, the
    // description and time keep the caller's values and the name list is emptied.
    description = std::move(header.Description);
    backupTime = header.BackupTime;
    tableNames = std::move(header.TableNames);
    return true;
  } catch (...) {
    tableNames.clear();
    return false;
  }
}

// ---------------------------------------------------------------------------
// Restore

bool TLocalDirectoryStore::Restore(const std::string& backupFileName,
                                   const std::vector<std::string>& tableNames, bool logWanted,
                                   bool progressWanted) {
  TDataDirectory& d = directory_;
  TBackupReporter reporter(d, logWanted, progressWanted);
  const std::string location = d.GetLocation();
  TDataEngine& engine = d.Engine();
  try {
    d.CommitPendingTransaction();
    reporter.Log("Restore of database " + location + " started at " + NowText());
    // Raised inside the try block, so the caller gets a logged failure and false, not an
    // exception.
    if (d.ReadOnly()) d.RaiseTableError(KORVEL_OSEACCES, {});
    TDatabaseLockHold locks(d.Locks());
    locks.TakeTrans();

    TEngineFile file(engine);
    file.SetInMemory(false);
    file.SetReadOnly(true);
    file.SetFileName(backupFileName);
    file.Open();
    reporter.Log("Backup file " + backupFileName + " read");
    // Taken only once the backup file is open, so a wrong file name does not shut other processes
    // out of reading.
    locks.TakeWrite();

    // The header's values are not needed, but it precedes the table blocks and so must be read
    // first.
    TBackupReader reader(
        file, engine.SignatureDigest(),
        {engine.TableDataExtension(), engine.TableIndexExtension(), engine.TableBlobExtension()});
    (void)reader.ReadHeader();
    const std::int32_t step = d.GetProgressStep();
    TFileRegistry& registry = GetFileRegistry(engine, d.IsMemory());
    TBackupBlock block;
    while (reader.NextBlock(block)) {
      bool wanted = false;
      // The request picks from what the backup holds. A requested name that the backup lacks is
      // never matched and raises no error, and an empty list restores nothing.
      for (const std::string& name : tableNames) {
        if (CompareNames(RemoveExtension(name, engine.TableDataExtension()), block.TableName) ==
            0) {
          wanted = true;
          break;
        }
      }
      TBackupFileEntry entry;
      // The files of an unwanted table still have to be passed over, because the next block begins
      // after them.
      if (!wanted) {
        while (reader.NextFile(entry)) reader.SkipFile();
        continue;
      }

      const std::string& name = block.TableName;
      reporter.Log("Starting restore of table " + name);
      // Not while anyone has it open: an idle table of this session is let
      // go, one with cursors refuses, and another process's open makes the
      // exclusive share lock fail.
      d.ReleaseTable(name);
      // A table that no longer exists in the directory has no live file to probe and is simply
      // restored as new.
      if (registry.FileExists(d.Path() + block.DataFileName)) {
        TEngineFile probe(engine);
        probe.SetInMemory(d.IsMemory());
        probe.SetExclusive(true);
        probe.SetFileName(d.Path() + block.DataFileName);
        probe.Open();
        // Opening was the whole test. The probe is closed at once so that its own exclusive hold
        // does not get in the way of the swap.
        probe.Close();
      }

      // Made anew for each table, so leftovers are deleted at the end of the round, before the
      // next table starts.
      TRestoreScratch scratch(d);
      // The files being written carry the temporary name, so the real one is passed for display.
      const CopyProgressHandler progress = reporter.ProgressCallback(name);
      while (reader.NextFile(entry)) {
        const char* part = entry.Kind == TBackupFileKind::kData    ? " (data) "
                           : entry.Kind == TBackupFileKind::kIndex ? " (indexes) "
                                                                   : " (BLOBs) ";
        reporter.Log("Restoring table " + name + part + std::to_string(entry.Size) + " bytes");
        TEngineFile target(engine);
        target.SetInMemory(d.IsMemory());
        target.SetFileName(scratch.FileName(entry.Kind));
        target.CreateFile();
        reader.LoadFile(target, step, progress, nullptr);
        // Must be closed before the check below, which opens the same files exclusively.
        target.Close();
      }
      // Checked as a table before it takes the live one's place.
      {
        // If the restored files do not open as a table, the exception skips the swap: the scratch
        // files are deleted and the live table stays as it was.
        TOpenedTable check(d, scratch.Name(), true);
        check.Close();
      }
      // Takes effect table by table. If the third of five fails, the first two stay restored and
      // the last two are not touched.
      SwapTableIn(d, scratch.Name(), name, false);
      reporter.Log("Restore of table " + name + " completed");
    }
    // Released explicitly so that a failing unlock is reported as a failed restore. The
    // transaction region stays held until the lock holder goes out of scope.
    locks.ReleaseWrite();
    file.Close();
    reporter.Log("Restore of database " + location + " completed at " + NowText());
    return true;
  } catch (...) {
    reporter.Log(BackupFailureLine("restore", location, std::current_exception()));
    return false;
  }
}

}  // namespace korvel
