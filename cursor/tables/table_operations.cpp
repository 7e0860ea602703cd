/*
 * Checks what a whole-table operation needs of its cursor, merges full-text parameters and turns a
 * create request into table files. CheckTableOperation takes its requirements from NeedsOf and
 * raises the first one that is not met. CreateTableFiles runs in a fixed order, name, sizes,
 * definition, existence and only then the creation, so a refused request has created no table. It
 * changes the caller's input on the way, and ToTableDefinition must see that input afterwards.
 */
#include "cursor/tables/table_operations.h"

#include <algorithm>

#include "cursor/tables/table_names.h"
#include "storage/engine/data_engine.h"

namespace korvel {

// The four flags stand in the order of TTableOperationNeeds: commit, closed, exclusive, writable.
// Thus kRename, {true, true, false, false}, asks for a closed cursor but not for an exclusive or
// writable one.
TTableOperationNeeds NeedsOf(TTableOperation operation) {
  switch (operation) {
    case TTableOperation::kCreate:
      return {true, false, true, true};
    case TTableOperation::kEmpty:
      return {true, false, true, true};
    case TTableOperation::kDelete:
    case TTableOperation::kRename:
      return {true, true, false, false};
    case TTableOperation::kOptimize:
      return {true, true, true, true};
    case TTableOperation::kCopy:
      return {true, false, false, false};
  }
  return {};
}

void CheckTableOperation(TTableOperation operation, const TTableOperationState& state,
                         TDataDirectory& directory, const TErrorContext& context) {
  const TTableOperationNeeds needs = NeedsOf(operation);
  // A result cursor whose rows live in a table of the database is part of
  // the statement that runs; only in-memory results commit.
  if (needs.Commit && !(state.ResultCursor && !state.MemoryResult)) {
    // The commit comes before the checks, so an operation refused below has still committed the
    // pending work.
    directory.CommitPendingTransaction();
  }
  TDataEngine& engine = directory.Engine();
  if (needs.Closed && state.IsOpen) engine.RaiseDataEngineError(KORVEL_TABLEOPEN, context);
  if (needs.Exclusive && !state.Exclusive) {
    engine.RaiseDataEngineError(KORVEL_NEEDEXCLACCESS, context);
  }
  if (needs.Writable && state.ReadOnly) engine.RaiseDataEngineError(KORVEL_OSEACCES, context);
}

TTextIndexParams MergeTextIndexParams(const TLocaleStringList* stopWords,
                                      const TTextCharSet& spaceChars,
                                      const TTextCharSet& includeChars) {
  TTextIndexParams params = TTextIndexParams::Defaults();
  if (stopWords != nullptr) {
    // A list that is given but empty clears the default stop words as well; only null keeps them.
    params.StopWords.clear();
    for (int i = 0; i < stopWords->Count(); ++i) params.StopWords.push_back((*stopWords)[i]);
  }
  auto allZero = [](const TTextCharSet& set) {
    return std::all_of(set.begin(), set.end(), [](std::uint8_t b) { return b == 0; });
  };
  if (!allZero(spaceChars)) params.SpaceChars = spaceChars;
  if (!allZero(includeChars)) params.IncludeChars = includeChars;
  return params;
}

std::int32_t RoundUpToEight(std::int32_t size) {
  // Zero and negative sizes pass through unchanged. A size of 4097 becomes 4104 and 4096 stays;
  // 2147483647 would round to 2147483648, which no longer fits, so it comes back as it was.
  if (size <= 0) return size;
  // Sizes beyond the limits stay beyond them (no wrap to a small value).
  const std::int64_t rounded = (std::int64_t{size} + 7) & ~std::int64_t{7};
  return rounded > INT32_MAX ? size : static_cast<std::int32_t>(rounded);
}

TTableDefinition ToTableDefinition(const TCreateTableInput& input) {
  TTableDefinition definition;
  definition.Description = input.Description;
  definition.LocaleId = static_cast<std::int32_t>(input.LocaleId);
  definition.UserMajorVersion = input.UserMajorVersion;
  definition.UserMinorVersion = input.UserMinorVersion;
  definition.IndexPageSize = input.IndexPageSize;
  definition.BlobBlockSize = input.BlobBlockSize;
  definition.LastAutoInc = input.LastAutoInc;
  definition.Fields = input.Fields;
  definition.PrimaryIndex = input.Indexes[0];
  // The second bound keeps a SecondaryCount that is too large from reading slots past the
  // secondary ones.
  for (std::uint32_t slot = 1; slot <= input.SecondaryCount && slot <= kMaxSecondaryIndexes;
       ++slot) {
    definition.SecondaryIndexes.push_back(input.Indexes[slot]);
  }
  if (!input.Indexes[kFullTextSlot].IsEmpty()) {
    definition.TextIndex = input.Indexes[kFullTextSlot];
  }
  definition.Encrypted = input.Encrypted;
  definition.Password = input.Encrypted ? input.Password : std::string();
  definition.Scratch = input.Scratch;
  return definition;
}

TDataTable& CreateTableFiles(TDataDirectory& directory, std::string_view tableName,
                             TCreateTableInput& input, bool overwrite) {
  TDataEngine& engine = directory.Engine();
  const std::string location = directory.GetLocation();
  CheckTableName(engine, tableName, location);
  // Rounded before the check, so that the sizes validated are the ones that go into the
  // definition.
  input.IndexPageSize = RoundUpToEight(input.IndexPageSize);
  input.BlobBlockSize = RoundUpToEight(input.BlobBlockSize);
  TTableDefinitionChecker checker(engine, std::string(tableName), location);
  checker.ValidateTableDefinition(input.LocaleId, input.Encrypted, input.Password, input.Indexes,
                                  input.SecondaryCount, input.Fields, input.BlobBlockSize,
                                  input.IndexPageSize);
  if (!overwrite && directory.TableExists(tableName, false, false)) {
    TErrorContext context;
    context.TableName = std::string(tableName);
    context.DatabaseName = location;
    engine.RaiseDataEngineError(KORVEL_TABLEEXISTS, context);
  }
  return directory.CreateTable(tableName, false, ToTableDefinition(input));
}

}  // namespace korvel
