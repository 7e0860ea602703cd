// TKORVELTable: CreateTable, DeleteTable and TableExists.

#include <optional>

#include "components/korvel_database.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "foundation/locale_collation.h"
#include "foundation/text.h"
#include "framework/strings.h"

namespace korvel {

bool TKORVELTable::TableExists() {
  // An open table answers without asking the engine, and an empty name is answered before a
  // database use begins. An unbound or closed database gives false rather than an error.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TKORVELDatabase* database = use.Database();
  if (database == nullptr || database->Handle() == nullptr) return false;
  return database->Handle()->TableExists(tableName_, false, false);
}

void TKORVELTable::CreateTable(std::int32_t localeId, std::uint16_t userMajorVersion,
                               std::uint16_t userMinorVersion, bool encrypted,
                               const std::string& password, const std::string& description,
                               std::int32_t indexPageSize, std::int32_t blobBlockSize,
                               std::int32_t creationValue, const std::string& textIndexFields,
                               const TStrings* textIndexStopWords,
                               const std::string& textIndexSpaceChars,
                               const std::string& textIndexIncludeChars) {
  TTableCreateArguments arguments;
  arguments.LocaleID = localeId;
  arguments.UserMajorVersion = userMajorVersion;
  arguments.UserMinorVersion = userMinorVersion;
  arguments.Encrypted = encrypted;
  arguments.Password = password;
  arguments.Description = description;
  arguments.IndexPageSize = indexPageSize;
  arguments.BlobBlockSize = blobBlockSize;
  arguments.CreationValue = creationValue;
  arguments.TextIndexFields = textIndexFields;
  arguments.TextIndexStopWords = textIndexStopWords;
  arguments.TextIndexSpaceChars = textIndexSpaceChars;
  arguments.TextIndexIncludeChars = textIndexIncludeChars;
  // Both overloads meet in the one below, where the checks and the creation are done.
  CreateTable(arguments);
}

void TKORVELTable::CreateTable(const TTableCreateArguments& arguments) {
  CheckInactive();
  // The table's own definitions win. If there are none, data fields are used, and if those give
  // nothing either, the framework's definitions. Whatever is added here stays in fieldDefs_ after
  // the call.
  if (fieldDefs_.Count() == 0) {
    // From the data fields the application made, else from the
    // framework's definitions.
    for (int i = 0; i < Fields().Count(); ++i) {
      TField* field = Fields()[i];
      // Calculated, lookup and other non-data fields have no column in the table.
      if (field->FieldKind() != TFieldKind::fkData) continue;
      fieldDefs_.Add(field->FieldNo(), field->FieldName(), field->DataType(), field->Size(),
                     field->Required());
    }
    if (fieldDefs_.Count() == 0) {
      TFieldDefs& framework = TDataSet::FieldDefs();
      for (int i = 0; i < framework.Count(); ++i) {
        // The cast reaches the collection's Add without arguments, which the typed Add of
        // fieldDefs_ hides; Assign then fills the blank item.
        auto* def = static_cast<TKORVELFieldDef*>(static_cast<TCollection&>(fieldDefs_).Add());
        def->Assign(*framework[i]);
      }
    }
  }
  // BuildCreateTableInput looks for a primary definition at position 0 alone, so the reordering
  // has to come first.
  MovePrimaryIndexFirst(indexDefs_);
  // Every limit is checked here, before the cursor creates any file.
  TCreateTableInput input = BuildCreateTableInput(fieldDefs_, indexDefs_, arguments);
  // Keeps "no list given" apart from an empty list: the first reaches the cursor as a null
  // pointer, the second as a list with no words.
  std::optional<TLocaleStringList> stopWords;
  if (arguments.TextIndexStopWords != nullptr) {
    stopWords.emplace();
    for (int i = 0; i < arguments.TextIndexStopWords->Count(); ++i) {
      stopWords->Add(arguments.TextIndexStopWords->Get(i));
    }
  }
  const TTextCharSet spaceChars = TextToCharSet(arguments.TextIndexSpaceChars);
  const TTextCharSet includeChars = TextToCharSet(arguments.TextIndexIncludeChars);

  // Declared before the cursor: locals are destroyed in reverse order, so the cursor goes while
  // the database is still in use.
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  std::unique_ptr<TDataCursor> cursor = NewCursor(true);
  // NewCursor copies the component's ReadOnly setting, which must not stop the new table from
  // being written.
  cursor->SetReadOnly(false);
  cursor->CreateTable(input, false, stopWords ? &*stopWords : nullptr, spaceChars, includeChars);
}

void TKORVELTable::DeleteTable() {
  CheckInactive();
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  // Exclusive and not opened: the cursor has just the name and the modes when it deletes the
  // table.
  std::unique_ptr<TDataCursor> cursor = NewCursor(true);
  cursor->DeleteTable();
}

}  // namespace korvel
