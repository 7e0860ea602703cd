#pragma once

// TKORVELTable: reads and writes one physical table by name through the
// data-set framework. It selects the index by name or by field list,
// searches keys, applies key ranges, follows a master data set, turns its
// field and index definitions into a new table, deletes a table, tests
// whether one exists, and loads and saves its records as a record stream.
//
// The work lives in one-topic files beside this header:
//   table_cursor.cpp      cursor creation, temporary cursors, the index
//                         selector and the index change
//   table_keys.cpp        FindKey, GotoKey and key ranges
//   table_master.cpp      master/detail
//   table_definitions.cpp reading field and index definitions
//   table_operations.cpp  CreateTable, DeleteTable, TableExists
//   table_streams.cpp     record streams, text import and export
// and the structure builder (table_structure.h).
//
// Invariants (CheckInvariants, on top of the database-bound data set's):
//  1. The index selector is a field list only when its text is not empty.
//  2. While open, the definitions collections belong to this table.
//  3. The table name never holds a directory part once set (the directory
//     went to DatabaseName).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/tables/korvel_db_data_set.h"
#include "components/tables/korvel_field_defs.h"
#include "components/tables/korvel_index_defs.h"
#include "components/tables/table_structure.h"
#include "framework/data_source_link.h"
#include "framework/variant.h"

namespace korvel {

class TDataCursor;

inline constexpr const char* kMissingTableNameMessage = "Missing table name";
inline constexpr const char* kNoIndexFieldsMessage = "No fields defined for the current index";
inline constexpr const char* kCircularDataLinksMessage = "Circular data links are not allowed";
// A table name is refused above this length rather than cut: a cut name
// could open another table.
inline constexpr std::size_t kMaxComponentTableName = 255;

class TKORVELTable : public TKORVELDBDataSet {
 public:
  explicit TKORVELTable(TComponent* owner);
  ~TKORVELTable() override;

  // ---- Properties.
  std::string EngineVersion() const;
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool on) { storeDefs_ = on; }
  const std::string& TableName() const { return tableName_; }
  // A path sets DatabaseName from its directory part.
  void SetTableName(const std::string& name);
  std::string IndexName() const { return selectorIsFields_ ? std::string() : selector_; }
  void SetIndexName(const std::string& name);
  std::string IndexFieldNames() const { return selectorIsFields_ ? selector_ : std::string(); }
  void SetIndexFieldNames(const std::string& fields);
  TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  // "Circular data links are not allowed" when the source reaches this
  // table.
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& fields) { masterLink_.SetFieldNames(fields); }
  // The table's own definitions (engine attributes included); these hide
  // the framework's collections of the same names.
  TKORVELFieldDefs& FieldDefs() { return fieldDefs_; }
  void SetFieldDefs(const TKORVELFieldDefs& defs) { fieldDefs_.Assign(defs); }
  TKORVELIndexDefs& IndexDefs() { return indexDefs_; }
  void SetIndexDefs(const TKORVELIndexDefs& defs) { indexDefs_.Assign(defs); }

  // ---- Key search and ranges.
  bool FindKey(const std::vector<TVariant>& keyValues);
  bool GotoKey();
  void SetRangeStart();
  void SetRangeEnd();
  void ApplyRange();
  void CancelRange();

  // ---- Table operations.
  bool TableExists();
  void CreateTable(const TTableCreateArguments& arguments = {});
  void CreateTable(std::int32_t localeId, std::uint16_t userMajorVersion,
                   std::uint16_t userMinorVersion, bool encrypted, const std::string& password,
                   const std::string& description, std::int32_t indexPageSize,
                   std::int32_t blobBlockSize, std::int32_t creationValue,
                   const std::string& textIndexFields, const TStrings* textIndexStopWords,
                   const std::string& textIndexSpaceChars,
                   const std::string& textIndexIncludeChars);
  void DeleteTable();
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;
  void ImportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override;
  void ExportTable(const std::string& fileName, const std::vector<std::string>& fieldNames,
                   const TTextTransferOptions& options) override;

  // ---- What a provider asks of the table (table_provider.cpp).
  // The framework's answer; when that is empty and the table exists, the
  // fields of the first unique index all of whose fields are fields of the
  // data set (any, when it has none); else "".
  std::string PSGetKeyFields() override;
  std::string PSGetTableName() const override { return tableName_; }
  // A non-empty text becomes TableName.
  void PSSetCommandText(const std::string& text) override;
  // The index definitions, brought up to date, selected by index types.
  std::unique_ptr<TIndexDefs> PSGetIndexDefs(std::uint8_t indexTypes) override;
  // The current index (by IndexName, else IndexFieldNames) when all its
  // fields are fields of the data set; else the first primary, then the
  // first unique index whose fields all are; else none.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  // With parameters: the data set opened and ranged from them (a named one
  // to the field of its name, an unnamed one to the key field at its
  // position), start and end alike; without, an open data set's range
  // cancelled. The framework's reset follows either way.
  void PSSetParams(const TParams& params) override;

  // ---- Framework operations.
  void DataEvent(TDataEvent event, std::intptr_t info) override;
  void DefChanged(TDefCollection* defs) override;
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }
  void InitFieldDefs() override;
  void UpdateIndexDefs() override;
  void GetDetailLinkFields(std::vector<TField*>& masterFields,
                           std::vector<TField*>& detailFields) override;

  void CheckInvariants() const;

 protected:
  void DoOnNewRecord() override;
  bool GetCanModify() const override;
  std::unique_ptr<TDataCursor> CreateCursor() override;
  void ClearFieldDefs() override;
  void AfterCursorOpen() override;
  void AddFieldDef(int fieldNo, const std::string& name, TFieldType fieldType, int size,
                   bool required, const std::string& defaultValue, const std::string& minValue,
                   const std::string& maxValue, const std::string& description,
                   std::uint8_t charCase, std::uint8_t compression) override;

 private:
  // A cursor for one table operation: the data set's own while open (never
  // closed here), else a temporary one closed and freed on every path.
  class TTableCursor {
   public:
    TTableCursor(TKORVELTable& table, bool open, bool exclusive);
    ~TTableCursor();
    TTableCursor(const TTableCursor&) = delete;
    TTableCursor& operator=(const TTableCursor&) = delete;
    TDataCursor& operator*() const { return *cursor_; }
    TDataCursor* operator->() const { return cursor_; }
    bool Temporary() const { return owned_ != nullptr; }

   private:
    std::unique_ptr<TDataCursor> owned_;
    TDataCursor* cursor_ = nullptr;
  };

  // A new cursor on the bound database's directory with TableName (longer
  // than kMaxComponentTableName, or cut by the cursor: engine error 11013).
  std::unique_ptr<TDataCursor> NewCursor(bool exclusive);
  // The cursor open for this table: the data set's own, or the one being
  // opened by CreateCursor.
  TDataCursor* OpenTableCursor() const;
  std::string ResolveIndexSelector(const std::string& text, bool fieldList);
  void ChangeIndex(const std::string& text, bool fieldList);
  // Master range: from the master fields into the range buffers, applied
  // without moving. True when the range changed.
  bool SetMasterRange();
  void MasterChanged();
  void MasterDisabled();

  TKORVELFieldDefs fieldDefs_;
  TKORVELIndexDefs indexDefs_;
  bool loadingDefs_ = false;
  bool clearingDefs_ = false;
  bool storeDefs_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  std::string selector_;
  bool selectorIsFields_ = false;
  std::string tableName_;
  TMasterDataLink masterLink_;
  TDataCursor* openingCursor_ = nullptr;
};

}  // namespace korvel
