// TKORVELTable: construction, properties, cursor creation, temporary
// cursors, the index selector and the index change.

#include <stdexcept>

#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "foundation/paths.h"
#include "framework/db_errors.h"
#include "storage/engine/data_engine.h"

namespace korvel {

TKORVELTable::TKORVELTable(TComponent* owner)
    : TKORVELDBDataSet(owner), fieldDefs_(this, this), indexDefs_(this, this), masterLink_(this) {
  // Both handlers capture this. A change of the master record refills the link's key fields and
  // reapplies the range; losing the master cancels it.
  masterLink_.OnMasterChange = [this](TMasterDataLink&) { MasterChanged(); };
  masterLink_.OnMasterDisable = [this](TMasterDataLink&) { MasterDisabled(); };
}

TKORVELTable::~TKORVELTable() {
  // The descendant's operations are gone once the base destructor runs.
  try {
    Close();
  } catch (...) {
    // An exception leaving a destructor ends the program, so a failed close goes to the
    // application's handler instead.
    HandleApplicationException(std::current_exception());
  }
  masterLink_.SetDataSource(nullptr);
}

std::string TKORVELTable::EngineVersion() const { return kEngineVersionText; }

void TKORVELTable::SetExclusive(bool on) {
  // Compared before CheckInactive, so assigning the value already in force is accepted on an open
  // table.
  if (on == exclusive_) return;
  CheckInactive();
  exclusive_ = on;
}

void TKORVELTable::SetReadOnly(bool on) {
  if (on == readOnly_) return;
  CheckInactive();
  readOnly_ = on;
}

bool TKORVELTable::GetCanModify() const { return TKORVELDBDataSet::GetCanModify() && !readOnly_; }

void TKORVELTable::SetTableName(const std::string& name) {
  const std::string normalized = NormalizeSlashes(name);
  if (normalized == tableName_) return;
  CheckInactive();
  if (IsPathName(normalized)) {
    // A path is split at its last backslash: C:\data\orders sets the database name to C:\data and
    // the table name to orders. The database name goes first, so if that setter raises, tableName_
    // is unchanged.
    const std::size_t cut = normalized.find_last_of('\\');
    SetDatabaseName(normalized.substr(0, cut));
    tableName_ = normalized.substr(cut + 1);
  } else {
    tableName_ = normalized;
  }
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TKORVELTable::SetMasterSource(TDataSource* source) {
  // The source's data set and its masters, upwards: reaching this table
  // would make the link a circle. The walk is bounded in case a circle
  // exists already.
  const TDataSet* dataSet = source != nullptr ? source->DataSet() : nullptr;
  // With a null source the loop is skipped and the link is simply detached. If this table is the
  // master of A, passing a source on A visits A, then this table, and raises before the link is
  // touched.
  for (int depth = 0; dataSet != nullptr; ++depth) {
    if (dataSet == this || depth > 1000) DatabaseError(kCircularDataLinksMessage, this);
    const TDataSource* master = dataSet->GetDataSource();
    dataSet = master != nullptr ? master->DataSet() : nullptr;
  }
  masterLink_.SetDataSource(source);
}

// --- cursors -------------------------------------------------------------------

std::unique_ptr<TDataCursor> TKORVELTable::NewCursor(bool exclusive) {
  // The cursor returned is configured but not open: the caller goes on with OpenCursor,
  // CreateTable or DeleteTable, and must hold a use of the database so that its handle exists.
  TKORVELDatabase* database = Database();
  if (database == nullptr || database->Handle() == nullptr) {
    throw std::logic_error("a table cursor needs a bound, open database");
  }
  TErrorContext context;
  // Shortened for the error text alone; the full name is tested below, and an overlong one is
  // refused rather than cut.
  context.TableName = tableName_.substr(0, kMaxComponentTableName);
  context.DatabaseName = DatabaseName();
  if (tableName_.size() > kMaxComponentTableName) {
    GetDataEngine().RaiseDataEngineError(KORVEL_OSEACCES, context);
  }
  auto cursor = std::make_unique<TDataCursor>(*database->Handle());
  cursor->SetTableName(tableName_);
  // The cursor keeps a shorter name than it was given: that would be
  // another table.
  const std::string wanted =
      RemoveExtension(tableName_, GetDataEngine().TableDataExtension());
  if (cursor->GetTableName() != wanted) {
    GetDataEngine().RaiseDataEngineError(KORVEL_OSEACCES, context);
  }
  cursor->SetExclusive(exclusive);
  cursor->SetReadOnly(readOnly_);
  return cursor;
}

TDataCursor* TKORVELTable::OpenTableCursor() const {
  // While CreateCursor runs, its new cursor is not yet the data set's own, so openingCursor_
  // stands in for it. Null means that neither exists.
  return Cursor() != nullptr ? Cursor() : openingCursor_;
}

TKORVELTable::TTableCursor::TTableCursor(TKORVELTable& table, bool open, bool exclusive) {
  // Borrows the table's cursor when there is one, which leaves owned_ empty and the exclusive
  // argument unused. Otherwise, or when open is false, a temporary cursor is made and owned here.
  if (open) cursor_ = table.OpenTableCursor();
  if (cursor_ != nullptr) return;
  owned_ = table.NewCursor(exclusive);
  if (open) owned_->OpenCursor();
  cursor_ = owned_.get();
}

TKORVELTable::TTableCursor::~TTableCursor() {
  // A borrowed cursor still serves the table and must stay open; a temporary one is closed here.
  if (owned_ == nullptr) return;
  try {
    owned_->CloseCursor(true);
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

std::unique_ptr<TDataCursor> TKORVELTable::CreateCursor() {
  if (tableName_.empty()) DatabaseError(kMissingTableNameMessage, this);
  indexDefs_.SetUpdated(false);
  std::unique_ptr<TDataCursor> cursor = NewCursor(exclusive_);
  cursor->OpenCursor();
  // The cursor may have found the table readable only.
  readOnly_ = cursor->ReadOnly();
  // Resolving the selector can update the index definitions, which read through a TTableCursor.
  // Publishing the new cursor first lets that read borrow it instead of opening the table a second
  // time.
  openingCursor_ = cursor.get();
  try {
    const std::string name = ResolveIndexSelector(selector_, selectorIsFields_);
    if (!name.empty()) cursor->SetIndexName(name);
  } catch (...) {
    // Unwinding destroys the cursor, so the raw pointer has to be cleared before the exception
    // goes on.
    openingCursor_ = nullptr;
    throw;
  }
  openingCursor_ = nullptr;
  return cursor;
}

void TKORVELTable::AfterCursorOpen() {
  // Raises as CreateCursor did when no index fits.
  (void)ResolveIndexSelector(selector_, selectorIsFields_);
  if (masterLink_.Active() && !masterLink_.Fields().empty()) (void)SetMasterRange();
}

// --- index selector --------------------------------------------------------------

std::string TKORVELTable::ResolveIndexSelector(const std::string& text, bool fieldList) {
  if (text.empty()) return {};
  indexDefs_.Update();
  // A name is passed on without looking it up here; a field list is translated to the name of an
  // index that fits it, or raises.
  if (!fieldList) return text;
  TKORVELIndexDef* def = indexDefs_.GetIndexForFields(text, false);
  if (def == nullptr) DatabaseErrorFmt(kNoIndexForFieldsMessage, {text}, this);
  return def->Name();
}

void TKORVELTable::SetIndexName(const std::string& name) { ChangeIndex(name, false); }

void TKORVELTable::SetIndexFieldNames(const std::string& fields) {
  // Empty text is stored as an empty name, not as a field list, which keeps the rule tested in
  // CheckInvariants.
  ChangeIndex(fields, !fields.empty());
}

void TKORVELTable::ChangeIndex(const std::string& text, bool fieldList) {
  const bool open = Active();
  if (open) CheckBrowseMode();
  if (text == selector_ && fieldList == selectorIsFields_) return;
  if (open) {
    // On an open table the index is resolved and switched before the selector is stored, so a
    // selector that fits no index raises and the old one stays. On a closed table the text is just
    // kept and resolved at the next open.
    const std::string name = ResolveIndexSelector(text, fieldList);
    SwitchIndex(name);
    if (masterLink_.Active() && !masterLink_.Fields().empty()) (void)SetMasterRange();
  }
  selector_ = text;
  selectorIsFields_ = fieldList;
  if (open) Resync(0);
}

void TKORVELTable::CheckInvariants() const {
  TKORVELDBDataSet::CheckInvariants();
  if (selectorIsFields_ && selector_.empty()) {
    throw std::logic_error("a field-list index selector without text");
  }
  if (tableName_.find('\\') != std::string::npos) {
    throw std::logic_error("a table name with a directory part");
  }
  fieldDefs_.CheckInvariants();
  indexDefs_.CheckInvariants();
}

}  // namespace korvel
