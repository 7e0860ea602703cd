/*
 * Gives a finished table the name of another by renaming its files, with a record for undoing the
 * renames. SwapTableIn builds one TTableSwap and runs it. Run checks both tables, flushes the new
 * files and then sends its renames through Move, which notes every success in done_. An exception
 * among the renames makes PutBack walk done_ backwards before the error goes on to the caller.
 * What becomes of the old files is settled after the try block, when the renames stand.
 */
#include "storage/session/table_swap.h"

#include <exception>
#include <vector>

#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"

namespace korvel {
namespace {

// The hook sits in a function-local static: one for the whole process, made on first use, and in
// force until it is replaced by another or by an empty function.
TableSwapMoveHook& MoveHook() {
  static TableSwapMoveHook hook;
  return hook;
}

// A rename that succeeded, by full names; undoing it means renaming To back to From.
struct FileMove {
  std::string From;
  std::string To;
};

class TTableSwap {
 public:
  TTableSwap(TDataDirectory& directory, std::string_view newName, std::string_view tableName)
      : directory_(directory),
        engine_(directory.Engine()),
        registry_(GetFileRegistry(directory.Engine(), directory.IsMemory())),
        newName_(newName),
        tableName_(tableName) {
    // A base is the directory path and the file name without extension, so the three files of a
    // table are its base plus DataExt(), IndexExt() or BlobExt().
    const std::string& data = engine_.TableDataExtension();
    newBase_ = directory.Path() + BaseFileName(newName, data);
    tableBase_ = directory.Path() + BaseFileName(tableName, data);
  }

  void Run(bool keepBackup) {
    if (directory_.DirectoryRemote()) Raise(KORVEL_REMOTECONNECT);
    if (directory_.ReadOnly()) Raise(KORVEL_OSEACCES);
    directory_.ReleaseTable(newName_);
    directory_.ReleaseTable(tableName_);
    // Data and index files are both required of the new table; a missing BLOB file is no error,
    // here or at the moves.
    if (!registry_.FileExists(newBase_ + DataExt()) ||
        !registry_.FileExists(newBase_ + IndexExt())) {
      Raise(KORVEL_OSENOENT);
    }
    FlushNewFiles();

    // The data file alone decides whether there is an old table. The answer is kept because after
    // the moves the same name belongs to the new one.
    const bool oldExists = registry_.FileExists(tableBase_ + DataExt());
    std::string asideName;
    if (oldExists) {
      asideName = directory_.TempResultTableName();
      asideBase_ = directory_.Path() + BaseFileName(asideName, engine_.TableDataExtension());
      // The name stays ours while the aside files hold it; its empty
      // reservation (it may carry the data extension) would block the move.
      (void)registry_.DeleteFile(asideBase_ + engine_.TableDataTempExtension());
    }
    try {
      if (oldExists) {
        // The data file first: from here on the name never opens.
        Move(tableBase_ + DataExt(), asideBase_ + DataExt());
        MoveIfPresent(tableBase_ + IndexExt(), asideBase_ + IndexExt());
        MoveIfPresent(tableBase_ + BlobExt(), asideBase_ + BlobExt());
      }
      MoveIfPresent(newBase_ + BlobExt(), tableBase_ + BlobExt());
      Move(newBase_ + IndexExt(), tableBase_ + IndexExt());
      // The data file last: the name opens again, wholly new.
      Move(newBase_ + DataExt(), tableBase_ + DataExt());
    } catch (...) {
      PutBack();
      throw;
    }
    if (!oldExists) return;
    if (keepBackup) {
      directory_.RenameTable(asideName, nullptr, true, tableName_);
    } else {
      directory_.DeleteTable(asideName);
    }
  }

 private:
  const std::string& DataExt() const { return engine_.TableDataExtension(); }
  const std::string& IndexExt() const { return engine_.TableIndexExtension(); }
  const std::string& BlobExt() const { return engine_.TableBlobExtension(); }

  // The error names the table to be replaced, even when a file of the new table is at fault.
  [[noreturn]] void Raise(ErrorCode code) const {
    TErrorContext context;
    context.TableName = tableName_;
    context.DatabaseName = directory_.GetLocation();
    engine_.RaiseDataEngineError(code, context);
  }

  // Disk files reach the disk before any name changes: after the swap the
  // names must stand for complete files.
  void FlushNewFiles() {
    if (directory_.IsMemory()) return;
    for (const std::string* ext : {&DataExt(), &IndexExt(), &BlobExt()}) {
      const std::string name = newBase_ + *ext;
      if (!registry_.FileExists(name)) continue;
      const platform::FileHandle handle =
          platform::CreateFile(name, platform::FileAccess::kReadWrite,
                               platform::FileShare::kReadWrite,
                               platform::FileDisposition::kOpenExisting, 0);
      if (handle == platform::kInvalidFileHandle) {
        Raise(static_cast<ErrorCode>(OsErrorToEngineError()));
      }
      const bool flushed = platform::FlushFileBuffers(handle);
      // The error is read before CloseHandle, which could replace it, and raised after it, so that
      // a failed flush does not leave the handle open.
      const ErrorCode code = flushed ? KORVEL_NONE : OsErrorToEngineError();
      (void)platform::CloseHandle(handle);
      if (!flushed) Raise(code);
    }
  }

  std::int32_t Rename(const std::string& from, const std::string& to) {
    if (const TableSwapMoveHook& hook = MoveHook()) {
      // A hook's code is negated to look like a failed RenameFile; Move turns the sign back before
      // raising.
      if (const ErrorCode code = hook(from, to); code != KORVEL_NONE) {
        return -static_cast<std::int32_t>(code);
      }
    }
    return registry_.RenameFile(from, to);
  }

  void Move(const std::string& from, const std::string& to) {
    const std::int32_t result = Rename(from, to);
    // Raising before the push_back keeps a failed rename out of done_, so PutBack does not undo a
    // move that did not happen.
    if (result < 0) Raise(static_cast<ErrorCode>(-result));
    done_.push_back({from, to});
  }

  void MoveIfPresent(const std::string& from, const std::string& to) {
    if (registry_.FileExists(from)) Move(from, to);
  }

  // Best effort, last move first; the failure that started it is the one
  // reported.
  void PutBack() noexcept {
    // With three old and three new files, a failure of the fifth move leaves four records. The new
    // BLOB file goes back first, then the old BLOB and index files, and the old data file last, so
    // the old name has its other files again before it can open.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      try {
        (void)Rename(it->To, it->From);
      } catch (...) {
        // Keep putting back the others.
      }
    }
    done_.clear();
  }

  TDataDirectory& directory_;
  TDataEngine& engine_;
  TFileRegistry& registry_;
  std::string newName_;
  std::string tableName_;
  std::string newBase_;
  std::string tableBase_;
  std::string asideBase_;
  std::vector<FileMove> done_;
};

}  // namespace

void SwapTableIn(TDataDirectory& directory, std::string_view newName, std::string_view tableName,
                 bool keepBackup) {
  TTableSwap(directory, newName, tableName).Run(keepBackup);
}

void SetTableSwapMoveHookForTesting(TableSwapMoveHook hook) { MoveHook() = std::move(hook); }

}  // namespace korvel
