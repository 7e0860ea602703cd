#include "storage/session/local_directory_store.h"

#include <algorithm>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"
#include "storage/session/kept_tables.h"

namespace korvel {
namespace {

// Slot order, tables without a slot first: every process takes the
// transaction bytes and write locks of a named set in this one order.
std::int32_t SlotOf(const TDataTable* table) {
  const TDataTableLocks* slot = table->SlotLocks();
  return slot != nullptr ? slot->Slot() : 0;
}

// A name of a named transaction as it is compared: the file name without
// the data extension, cut to 60 characters.
std::string TransactionName(std::string_view name, const std::string& dataExtension) {
  std::string base = RemoveExtension(name, dataExtension);
  if (base.size() > kMaxDirectoryName) base.resize(kMaxDirectoryName);
  return base;
}

std::string FileNamePart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::unique_ptr<TDataDirectoryLocks> TLocalDirectoryStore::OpenLocks() {
  auto locks = std::make_unique<TDataDirectoryLocks>(directory_);
  locks->OpenLockFile();
  return locks;
}

std::unique_ptr<TKeptTables> TLocalDirectoryStore::MakeKeptTables() {
  // In-memory files cost nothing to open again.
  if (directory_.IsMemory()) return nullptr;
  return std::make_unique<TKeptTables>(&GetFileRegistry(directory_.Engine(), false));
}

std::string TLocalDirectoryStore::Location() const {
  // A session a server runs for a client shows its databases by name,
  // never by the server's paths.
  if (directory_.Session().IsServerClientSession()) return directory_.Name();
  std::string location = directory_.Path();
  if (!location.empty() && IsPathSeparator(location.back())) location.pop_back();
  return location;
}

void TLocalDirectoryStore::ListTableNames(std::vector<std::string>& list, bool) {
  // The wide listing is a server's; here every table is a file of the folder.
  TDataEngine& engine = directory_.Engine();
  const std::string mask = directory_.Path() + "*" + engine.TableDataExtension();
  GetFileRegistry(engine, directory_.IsMemory()).ListFileNames(mask, list, false);
  // One order for every process that lists the directory.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    const int byName = CompareNames(a, b);
    return byName != 0 ? byName < 0 : a < b;
  });
}

bool TLocalDirectoryStore::TableFileExists(const std::string& fileName) {
  return GetFileRegistry(directory_.Engine(), directory_.IsMemory())
      .FileExists(directory_.Path() + fileName);
}

std::string TLocalDirectoryStore::NewTempTableName() {
  // The registry reserves the first name that no file has, on disk with
  // create-new, so no other process can get it too. A listed table always
  // has its files registered, so the registry's search covers the list.
  TDataEngine& engine = directory_.Engine();
  const std::string& tempExtension = engine.TableDataTempExtension();
  std::string reserved;
  const std::int32_t result = GetFileRegistry(engine, directory_.IsMemory())
                                  .MakeUniqueFileName(directory_.Path(), tempExtension, reserved);
  if (result < 0) directory_.RaiseTableError(static_cast<ErrorCode>(-result), directory_.Path());
  std::string name = FileNamePart(reserved);
  name.resize(name.size() - tempExtension.size());
  return name + engine.TableDataExtension();
}

void TLocalDirectoryStore::StartNamedTables(const std::vector<std::string>& names) {
  TDataDirectory& d = directory_;
  d.namedTables_ = true;
  d.allTables_ = false;
  const std::string& dataExtension = d.Engine().TableDataExtension();
  try {
    // Tables not open yet are opened without counting a cursor.
    for (const std::string& name : names) {
      if (d.ListedTable(name) == nullptr) {
        static_cast<void>(d.OpenTable(name, {}, false, true, false, false, false, false));
      }
    }
    d.transactionTables_.clear();
    for (const auto& table : d.tables_) {
      const std::string listed = TransactionName(table->Name(), dataExtension);
      const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return CompareNames(TransactionName(name, dataExtension), listed) == 0;
      });
      if (named) d.transactionTables_.push_back(table.get());
    }
    std::stable_sort(d.transactionTables_.begin(), d.transactionTables_.end(),
                     [](const TDataTable* a, const TDataTable* b) { return SlotOf(a) < SlotOf(b); });
    for (TDataTable* table : d.transactionTables_) table->StartTransaction();
  } catch (...) {
    d.RollbackTables();
    d.transactionTables_.clear();
    d.namedTables_ = false;
    // Tables opened for it and not used otherwise go again.
    try {
      d.SettleUnusedTables();
    } catch (...) {
      // The start's own failure is the one to report.
    }
    throw;
  }
}

}  // namespace korvel
