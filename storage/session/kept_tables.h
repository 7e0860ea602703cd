#pragma once

// The tables a local directory keeps open after their last user closed
// them, so that the next statement on one of them does not open its files
// again: a small set, most recently used first. A kept table is out of the
// directory's table list; its files' openers are idle (TDataTable::Suspend),
// so a file that no one else in the process uses gives its share mode up
// and other processes see it closed, as they would after a real close. The
// next open takes it back (Take, then TDataTable::Resume checks it as an
// open would read it), or closes it and opens afresh when it cannot.
//
// Whatever needs a kept table's files alone gets them: the directory lets
// its own copy go first (Release) before it creates, renames, deletes or
// opens a table exclusively, and any other opener in the process (another
// session, a file replaced by maintenance) that the file registry refuses
// because of idle openers asks the holders to let the file go
// (IIdleFileHolder), then tries again. That call may come from any thread,
// so the set has a mutex of its own; a table taken out is its taker's. A
// table that another thread lets go is closed outside the mutex, and until
// that close ends its key counts as closing: Take (and so Release) waits
// for it, because a new copy of the table would share the directory's lock
// slot with the one still closing.
//
// Invariants (CheckInvariants):
//  1. At most kMaxKeptTables tables.
//  2. No two share a key (CompareNames).
//  3. Every table is idle and satisfies TDataTable::CheckInvariants.
//  4. Most recently kept first: the use stamps strictly decrease.
//  5. No key is both kept and closing.

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/io/file_registry.h"
#include "storage/table/data_table.h"

namespace korvel {

// More would hold file handles for little: a session's statements work on
// a handful of tables at a time.
inline constexpr std::size_t kMaxKeptTables = 16;

class TKeptTables final : public IIdleFileHolder {
 public:
  // Registers with the registry (when not null) as a holder of idle files.
  explicit TKeptTables(TFileRegistry* registry);
  // Unregisters, then closes every kept table.
  ~TKeptTables() override;
  TKeptTables(const TKeptTables&) = delete;
  TKeptTables& operator=(const TKeptTables&) = delete;

  // Keeps an open table nobody uses under its key: suspended, most
  // recently used; beyond the bound the least recently used one is closed.
  // A table that cannot idle is handed back (false) for the caller to close.
  [[nodiscard]] bool Keep(const std::string& key, std::unique_ptr<TDataTable>& table);
  // The kept table of the key, out of the set and still idle; null when
  // none is kept. Waits while another thread closes the key's table.
  std::unique_ptr<TDataTable> Take(std::string_view key);
  // Closes the kept table of the key, if any.
  void Release(std::string_view key);
  // Closes every kept table.
  void CloseAll();
  std::size_t Count() const;
  // Whether a table is kept under the key.
  bool Holds(std::string_view key) const;

  // IIdleFileHolder: closes the kept table whose data, index or BLOB file
  // is that object.
  bool ReleaseIdleFile(const TBaseFile* file) override;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

  // Closes a table taken out of the set (or never kept); errors of the
  // close go nowhere: the table had nothing left to write.
  static void CloseTable(std::unique_ptr<TDataTable> table) noexcept;

 private:
  struct TEntry {
    std::string Key;
    std::uint64_t Stamp = 0;
    std::unique_ptr<TDataTable> Table;
  };
  std::size_t Find(std::string_view key) const;
  bool Closing(std::string_view key) const;

  TFileRegistry* registry_;
  mutable std::mutex mutex_;
  std::vector<TEntry> entries_;
  // Keys whose table another thread is closing (ReleaseIdleFile), and
  // the signal that one such close ended.
  std::vector<std::string> closing_;
  std::condition_variable closed_;
  std::uint64_t nextStamp_ = 1;
};

}  // namespace korvel
