// Opening and closing a cursor, and the cursor's copies of the table's
// field definitions.

#include <algorithm>
#include <exception>

#include "cursor/core/data_cursor.h"
#include "cursor/core/cursor_table_side.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

}  // namespace

void TDataCursor::OpenCursor(bool alreadyOpenRemote) {
  if (isOpen_) return;
  side_->Open(alreadyOpenRemote);
}

void TDataCursor::OpenTableCursor(bool positionFirst) {
  FreeFieldDefinitions();
  ForgetSelection();
  try {
    TDataTable& table =
        directory_.OpenTable(tableName_, displayName_, OpensIndexes(), StructureOnly(),
                             MemoryResult(), ResultCursor(), Exclusive(), Temporary());
    table_ = &table;
    isOpen_ = true;
    TakeTableAccess(table.ReadOnly(), table.NoLocking());

    TTableLockGuard guard(table);
    SetLocaleId(static_cast<std::uint32_t>(table.GetLocaleID()));
    SaveChangeCounters();
    BuildFieldDefinitions();
    SizeRecordBuffers();
    navigation_.Open();
    range_.Clear(1, table.GetRecordCount());
    AssignFilterCounts(false, 0);
    textParams_.Forget();
    // A cursor opened with indexes stands on its first record in the
    // primary index (a memory result in natural order).
    if (!NoIndexes() && positionFirst) {
      SelectIndexNumber(MemoryResult() ? kNaturalOrderSlot : 0);
      RebuildRangeAndFilters();
      SetToBegin();
    }
  } catch (...) {
    try {
      CloseCursor(true);
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
}

void TDataCursor::BuildFieldDefinitions() {
  TDataTable& table = OpenTable();
  std::vector<TCursorFieldDef> defs;
  const std::int32_t count = table.GetFieldCount();
  defs.reserve(static_cast<std::size_t>(std::max(count, 0)));
  const std::string database = Cut(GetDatabaseName(), kMaxQualifiedNameLength);
  for (std::int32_t n = 1; n <= count; ++n) {
    const FieldDescriptor* stored = table.GetFieldDescriptor(n);
    if (stored == nullptr) RaiseTableError(KORVEL_HEADERCORRUPT);
    TCursorFieldDef def;
    def.Descriptor = *stored;
    const FieldDescriptor& d = def.Descriptor;
    if (!ResultCursor()) {
      def.QualifiedName = Cut(tableName_ + "." + d.Name, kMaxQualifiedNameLength);
      def.TableFieldNumber = static_cast<std::int16_t>(n);
      def.DatabaseName = database;
    } else if (!MemoryResult()) {
      def.TableFieldNumber = static_cast<std::int16_t>(n);
    }
    defs.push_back(std::move(def));
  }
  PlaceDefinitions(std::move(defs), static_cast<std::uint16_t>(table.GetRecordSize()), false);
}

void TDataCursor::InstallFieldDefinitions(std::vector<TCursorFieldDef> defs,
                                          std::uint16_t recordSize) {
  if (defs.size() > kMaxCursorFields) RaiseTableError(KORVEL_FLDLIMIT);
  // Each field's has-value byte and data lie inside the buffer, and a
  // computed field after the stored record: an offset that wrapped past
  // 65535 would otherwise land on stored data.
  const std::int64_t storedSize = table_ != nullptr ? table_->GetRecordSize() : kRecordPrefixSize;
  for (const auto& def : defs) {
    const FieldDescriptor& d = def.Descriptor;
    if (d.Number <= 0) continue;
    const std::int64_t end = std::int64_t{d.Offset} + 1 + d.StoredSize;
    if (d.Offset < kRecordPrefixSize || end > recordSize || recordSize > kMaxRecordSize ||
        (d.Computed && d.Offset < storedSize))
      RaiseTableError(KORVEL_RECTOOBIG, d.Name);
  }
  PlaceDefinitions(std::move(defs), recordSize, isOpen_);
}

void TDataCursor::SetFieldFlags(bool defaults, bool checks, bool autoInc, bool computed) {
  SetFlags({.Defaults = defaults, .Checks = checks, .AutoInc = autoInc, .Computed = computed});
}

void TDataCursor::CloseCursor(bool releaseTable) {
  FreeCachedCopy();
  if (!isOpen_) return;
  std::exception_ptr failure;
  side_->Closing(failure);
  ResetOpenState();
  TDataTable* table = table_;
  table_ = nullptr;
  isOpen_ = false;
  if (table != nullptr) {
    try {
      directory_.CloseTable(table, releaseTable, StructureOnly(), MemoryResult(), ResultCursor());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  SetLocaleId(0);
  FreeFieldDefinitions();
  ClearCallbacks();
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::ResetOpenState() noexcept {
  // Read brackets the operation left open are closed with the cursor.
  locks_.EndAll(table_);
  FreeRecordBuffers();
  // The BLOB buffers belong to records of the table being closed.
  blobs_.reset();
  navigation_.Close();
  range_.Clear(0, 0);
  ForgetSelection();
  ClearVisibleSet();
  textParams_.Clear();
}

void TDataCursor::FreeFieldDefinitions() noexcept {
  ForgetDefinitions();
}

void TDataCursor::ClearCallbacks() noexcept {
  callbacks_.ClearReports();
}

}  // namespace korvel
