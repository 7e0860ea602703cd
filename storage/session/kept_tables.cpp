// The idle tables a directory keeps open between their uses.

#include "storage/session/kept_tables.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "foundation/locale_collation.h"

namespace korvel {

// Keeps a small list of suspended tables in recency order, handing one out by key or closing it
// when its files are wanted elsewhere. Keep puts a table at the front and Take removes it, so a
// table is owned either by the list or by one caller. List changes happen under the mutex, while
// closing is done after the mutex is released. ReleaseIdleFile, which the registry may call from
// another thread, records the key as closing until the files are shut, and Take waits on that
// record.
TKeptTables::TKeptTables(TFileRegistry* registry) : registry_(registry) {
  if (registry_ != nullptr) registry_->AddIdleHolder(this);
}

TKeptTables::~TKeptTables() {
  // No other thread reaches the set once it is unregistered.
  if (registry_ != nullptr) registry_->RemoveIdleHolder(this);
  CloseAll();
}

// Returns entries_.size() when the key is missing. It takes no lock itself: callers already hold
// the mutex, which is not recursive.
std::size_t TKeptTables::Find(std::string_view key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (CompareNames(entries_[i].Key, key) == 0) return i;
  }
  return entries_.size();
}

bool TKeptTables::Closing(std::string_view key) const {
  for (const std::string& closing : closing_) {
    if (CompareNames(closing, key) == 0) return true;
  }
  return false;
}

void TKeptTables::CloseTable(std::unique_ptr<TDataTable> table) noexcept {
  if (table == nullptr) return;
  try {
    table->Close(false, true);
  } catch (const std::exception& error) {
    // An idle table has nothing to write; a failure here loses nothing.
    std::cerr << "closing an idle table: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "closing an idle table failed\n";
  }
  // Destroyed here even when Close threw, so the table is gone before the caller goes on;
  // ReleaseIdleFile relies on this before it clears the closing mark.
  table.reset();
}

bool TKeptTables::Keep(const std::string& key, std::unique_ptr<TDataTable>& table) {
  // On false the caller's pointer is untouched, so it still owns the table. Suspending comes first
  // because the list may hold idle tables only.
  if (table == nullptr || !table->Suspend()) return false;
  std::unique_ptr<TDataTable> evicted;
  std::unique_ptr<TDataTable> replaced;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t at = Find(key);
    // The old copy leaves before the bound is tested. With 16 tables kept and this key among them,
    // 15 remain and nothing is evicted; with a new key the last entry goes, and the insert brings
    // the count back to 16.
    if (at < entries_.size()) {
      replaced = std::move(entries_[at].Table);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (entries_.size() >= kMaxKeptTables) {
      evicted = std::move(entries_.back().Table);
      entries_.pop_back();
    }
    // Stamps are handed out under the mutex and entries enter at the front, which keeps them
    // strictly decreasing.
    entries_.insert(entries_.begin(), TEntry{key, nextStamp_++, std::move(table)});
  }
  CloseTable(std::move(replaced));
  CloseTable(std::move(evicted));
  return true;
}

std::unique_ptr<TDataTable> TKeptTables::Take(std::string_view key) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The wait gives up the mutex, so the closing thread can get in to clear its mark.
  closed_.wait(guard, [&] { return !Closing(key); });
  const std::size_t at = Find(key);
  if (at == entries_.size()) return nullptr;
  std::unique_ptr<TDataTable> table = std::move(entries_[at].Table);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  return table;
}

void TKeptTables::Release(std::string_view key) { CloseTable(Take(key)); }

void TKeptTables::CloseAll() {
  std::vector<TEntry> entries;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    entries.swap(entries_);
  }
  for (TEntry& entry : entries) CloseTable(std::move(entry.Table));
}

std::size_t TKeptTables::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

bool TKeptTables::Holds(std::string_view key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Find(key) < entries_.size();
}

bool TKeptTables::ReleaseIdleFile(const TBaseFile* file) {
  std::unique_ptr<TDataTable> table;
  std::string key;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].Table->UsesFile(file)) continue;
      table = std::move(entries_[i].Table);
      key = std::move(entries_[i].Key);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      // Marked in the same locked section that removes the entry, so no thread can find the key
      // neither kept nor closing.
      closing_.push_back(key);
      break;
    }
  }
  if (table == nullptr) return false;
  CloseTable(std::move(table));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(closing_, key);
  }
  // Wakes all waiters because they may be waiting for different keys; each tests its own key
  // again.
  closed_.notify_all();
  return true;
}

void TKeptTables::CheckInvariants() const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto fail = [](const char* what) { throw std::logic_error(std::string("TKeptTables: ") + what); };
  if (entries_.size() > kMaxKeptTables) fail("1: more tables than the bound");
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    for (std::size_t j = i + 1; j < entries_.size(); ++j) {
      if (CompareNames(entries_[i].Key, entries_[j].Key) == 0) fail("2: a key kept twice");
    }
    const TDataTable* table = entries_[i].Table.get();
    if (table == nullptr || !table->Idle()) fail("3: a kept table is not idle");
    table->CheckInvariants();
    // Comparing neighbours is enough, since a strict order between them carries over to the whole
    // list.
    if (i > 0 && entries_[i - 1].Stamp <= entries_[i].Stamp) fail("4: not most recent first");
    if (Closing(entries_[i].Key)) fail("5: a key both kept and closing");
  }
}

}  // namespace korvel
