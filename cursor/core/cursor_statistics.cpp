// Accessors over the shared table, counts, table statistics (open or
// closed) and the four callbacks.

#include <algorithm>

#include "cursor/core/data_cursor.h"
#include "cursor/remote/remote_cursor.h"
#include "storage/session/data_session.h"
#include "storage/table/index_file.h"

namespace korvel {

// ---- The table, open or not.

template <class Fn>
auto TDataCursor::WithTable(Fn&& fn) {
  // An open cursor uses the table it already holds. The guard lives until the return value has
  // been built, so the whole callback runs under the table lock.
  if (table_ != nullptr) {
    TTableLockGuard guard(*table_);
    return fn(*table_);
  }
  // A closed cursor looks at the table's files without opening the table
  // for records: a files-only open that counts no user and joins no
  // transaction.
  TDataTable& table =
      directory_.OpenTable(tableName_, displayName_, true, true, false, true, false, false);
  // From here the table must be closed on both ways out, because this call opened it and no member
  // of the cursor keeps a pointer to it.
  try {
    // The inner lambda ends the guard's scope before CloseTable runs, so the lock is released
    // while the table still exists. Its plain return type yields a value, not a reference, so the
    // result stays usable after the table is closed.
    auto result = [&] {
      TTableLockGuard guard(table);
      return fn(table);
    }();
    directory_.CloseTable(&table, false, true, false, true);
    return result;
  } catch (...) {
    // A second exception from this close must not replace the one in flight, so it is swallowed
    // and the outer rethrow passes on the first.
    try {
      directory_.CloseTable(&table, false, true, false, true);
    } catch (...) {
      // The read's failure is the one to report.
    }
    throw;
  }
}

std::uint8_t TDataCursor::GetProgressStep() const { return directory_.GetProgressStep(); }

std::int64_t TDataCursor::GetRemoteEngineVersion() const {
  // Whole numbers only: the version gates request items.
  return directory_.GetRemoteEngineVersion();
}

std::int32_t TDataCursor::GetLastAutoIncValue() {
  // With an open server cursor the number comes from the client's counters and no local table is
  // touched. The relaxed load makes this one read atomic but orders nothing else, so two counters
  // read in a row need not belong to the same moment.
  if (RemoteOpen()) return RemoteClient()->TableCounters()->LastAutoInc.load(std::memory_order_relaxed);
  return WithTable([](TDataTable& t) { return t.GetNextAutoInc(); });
}
std::int32_t TDataCursor::GetBlobBlockSize() {
  return WithTable([](TDataTable& t) { return t.GetBlobBlockSize(); });
}
std::int32_t TDataCursor::GetIndexPageSize() {
  return WithTable([](TDataTable& t) { return t.GetIndexPageSize(); });
}
std::int32_t TDataCursor::GetTableLocale() {
  return WithTable([](TDataTable& t) { return t.GetLocaleID(); });
}
std::uint16_t TDataCursor::GetUserMajorVersion() {
  return WithTable([](TDataTable& t) { return t.GetUserMajorVersion(); });
}
std::uint16_t TDataCursor::GetUserMinorVersion() {
  return WithTable([](TDataTable& t) { return t.GetUserMinorVersion(); });
}
std::int32_t TDataCursor::GetBlobPayloadSize() {
  // A block's header takes part of its size, so this is what remains for data. It goes through
  // WithTable and therefore also answers for a closed cursor.
  return GetBlobBlockSize() - static_cast<std::int32_t>(kBlobBlockHeaderSize);
}
std::int32_t TDataCursor::GetIndexPagePayload() {
  return GetIndexPageSize() - static_cast<std::int32_t>(kIndexPageHeaderSize);
}
std::int32_t TDataCursor::BlocksForBlobLength(std::int64_t length) {
  const std::int64_t payload = GetBlobPayloadSize();
  // This guards the division below against a block size no larger than its header, and gives an
  // empty blob no blocks.
  if (payload <= 0 || length <= 0) return 0;
  // Rounds up to whole blocks. With a payload of 100, a length of 200 gives 299 / 100 = 2, and 201
  // gives 300 / 100 = 3. The sum is formed in 64 bits, and just the block count is narrowed.
  return static_cast<std::int32_t>((length + payload - 1) / payload);
}
std::int32_t TDataCursor::GetSecondaryIndexCount() const {
  // The primary index in slot 0 is not counted: with a count of 2, SelectIndexNumber accepts slots
  // 0, 1 and 2, besides the full text and natural order slots.
  if (RemoteOpen()) return RemoteSecondaryIndexCount();
  return OpenTable().GetIndexCount();
}
bool TDataCursor::HasDefaultPrimaryIndex() const {
  if (RemoteOpen()) return IsDefaultPrimaryIndex(RemoteIndexDef(0));
  return OpenTable().HasNoPrimaryKey();
}

void TDataCursor::GetIndexFileHeader(std::uint8_t* out512) const {
  OpenTable().GetIndexHeader().Encode(out512);
}
void TDataCursor::GetBlobFileHeader(std::uint8_t* out512) const {
  TDataTable& table = OpenTable();
  // A table without blob fields gets a zeroed header, so the caller's buffer is filled in either
  // case.
  if (table.GetBlobFieldCount() == 0) {
    std::fill(out512, out512 + kTableFileHeaderSize, std::uint8_t{0});
    return;
  }
  table.GetBlobHeader().Encode(out512);
}

std::int32_t TDataCursor::GetFreeIndexPage() const { return OpenTable().GetFreeIndexPage(); }
void TDataCursor::SetFreeIndexPage(std::int32_t page) { OpenTable().SetFreeIndexPage(page); }
std::int32_t TDataCursor::GetIndexRootPage() const {
  // The answer depends on the current index, so select the slot before reading or setting a root
  // page.
  return OpenTable().GetIndexRootPage(IndexSlot());
}
void TDataCursor::SetIndexRootPage(std::int32_t page) {
  OpenTable().SetIndexRootPage(IndexSlot(), page);
}
std::int32_t TDataCursor::GetIndexParamsPage() const {
  // Unlike the root page, this always concerns the full text slot, whichever index is current.
  return OpenTable().GetIndexParamsPage(kFullTextSlot);
}
void TDataCursor::SetIndexParamsPage(std::int32_t page) {
  OpenTable().SetIndexParamsPage(kFullTextSlot, page);
}
std::int32_t TDataCursor::GetNextRecordID() const { return OpenTable().GetNextRecordID(); }
void TDataCursor::SetNextRecordID(std::int32_t id) { OpenTable().SetNextRecordID(id); }
std::int32_t TDataCursor::TakeNextRecordID() { return OpenTable().TakeNextRecordID(); }
void TDataCursor::SetNextAutoInc(std::int32_t value) { OpenTable().SetNextAutoInc(value); }
std::int32_t TDataCursor::TakeNextBlobID() { return OpenTable().TakeNextBlobID(); }
std::int32_t TDataCursor::GetFreeRecord() const { return OpenTable().GetFreeRecord(); }
void TDataCursor::SetFreeRecord(std::int32_t n) { OpenTable().SetFreeRecord(n); }
std::int32_t TDataCursor::GetFreeBlock() const { return OpenTable().GetFreeBlock(); }
void TDataCursor::SetFreeBlock(std::int32_t block) { OpenTable().SetFreeBlock(block); }
void TDataCursor::SetRecordCount(std::int32_t count) { OpenTable().SetRecordCount(count); }
void TDataCursor::IncRecordCount() { OpenTable().IncRecordCount(); }
void TDataCursor::DecRecordCount() { OpenTable().DecRecordCount(); }

// ---- Position and counts.

void TDataCursor::SetPosition(std::int32_t logical, std::int32_t physical, bool bof, bool eof) {
  navigation_.Assign(logical, physical, bof, eof);
}

void TDataCursor::SetRange(std::int32_t first, std::int32_t last, bool active) {
  range_.Assign(first, last, active);
}

void TDataCursor::SetFilterState(bool active, std::int32_t filteredCount) {
  AssignFilterCounts(active, filteredCount);
}

std::int32_t TDataCursor::CurrentRecordNumber() const {
  if (VisibleRecordCount() == 0) return 0;
  // Logical positions count from the start of the index, and this number from the start of the
  // range. With a range starting at 5, logical 7 is record 7 - 5 + 1 = 3. A logical position of 0
  // or less gives 0.
  return Position().Logical > 0 ? Position().Logical - range_.First() + 1 : 0;
}

std::int32_t TDataCursor::CurrentPhysicalRecord() const {
  if (VisibleRecordCount() == 0) return 0;
  // A remote client has no local index tree to stand in, so its physical number counts in index
  // order too.
  if (IsNaturalOrder() || RemoteClient() != nullptr) return Position().Physical;
  // Index order: the record of the leaf entry the cursor stands on.
  return Position().Tree.Valid() ? Position().Tree.Record : 0;
}

std::int32_t TDataCursor::VisibleRecordCount() const {
  // The filter is asked first because ComputeRangeBounds widens the bounds in index order to the
  // whole table while a filter is active, so the range's count would then be too high.
  if (FilterActive()) return FilteredCount();
  return range_.Count();
}

std::int32_t TDataCursor::GetRecordCount() const {
  if (RemoteOpen()) return RemoteClient()->TableCounters()->RecordCount.load(std::memory_order_relaxed);
  return OpenTable().GetRecordCount();
}

// ---- Statistics (open or closed).

std::int32_t TDataCursor::GetPhysicalRecordCount() {
  // A closed cursor can answer this through WithTable, whereas GetRecordCount goes straight to
  // OpenTable.
  if (RemoteOpen()) return RemoteClient()->TableCounters()->Slots.load(std::memory_order_relaxed);
  return WithTable([](TDataTable& t) { return t.GetPhysicalRecordCount(); });
}
std::int32_t TDataCursor::GetIndexPageCount() {
  return WithTable([](TDataTable& t) { return t.GetIndexPageCount(); });
}
std::int32_t TDataCursor::GetBlobBlockCount() {
  return WithTable([](TDataTable& t) { return t.GetBlobBlockCount(); });
}
std::string TDataCursor::GetDescription() {
  return WithTable([](TDataTable& t) { return t.GetDescription(); });
}
double TDataCursor::GetLastUpdated() {
  return WithTable([](TDataTable& t) { return t.GetLastUpdated(); });
}
bool TDataCursor::GetEncrypted() {
  return WithTable([](TDataTable& t) { return t.GetEncrypted(); });
}
std::string TDataCursor::GetPassword() {
  // The password is read just for an encrypted table; otherwise the result is an empty string.
  return WithTable([](TDataTable& t) { return t.GetEncrypted() ? t.GetPassword() : std::string(); });
}

// ---- Callbacks.

void TDataCursor::SetLogMessageCallback(void* userData, TLogMessageRoutine routine) {
  callbacks_.SetLog(userData, routine);
}
void TDataCursor::SetStatusMessageCallback(void* userData, TStatusMessageRoutine routine) {
  callbacks_.SetStatus(userData, routine);
}
void TDataCursor::SetProgressCallback(void* userData, TProgressRoutine routine) {
  callbacks_.SetProgress(userData, routine);
}
void TDataCursor::SetDataLossCallback(void* userData, TDataLossRoutine routine) {
  callbacks_.SetDataLoss(userData, routine);
}

void TDataCursor::ReportLogMessage(const std::string& text, std::int32_t value) const {
  callbacks_.Log(text, value);
}
void TDataCursor::ReportStatusMessage(const std::string& text) const { callbacks_.Status(text); }
void TDataCursor::ReportProgress(std::int32_t percent) const { callbacks_.Percent(percent); }
bool TDataCursor::ReportDataLoss(std::int32_t cause, const std::string& context,
                                 bool& stopAsking) const {
  // stopAsking is passed on by reference, so the callback's change to it reaches the caller along
  // with the returned answer.
  return callbacks_.DataLoss(cause, context, stopAsking);
}

void TDataCursor::BindCallbacksToThread(TServerThread* thread) {
  callbacks_.BindReportsTo(static_cast<void*>(thread));
}

}  // namespace korvel
