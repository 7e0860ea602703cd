#pragma once

// Whole-table operations of a cursor, as units the cursor forwards to: the
// preconditions each operation checks, the full-text parameters a new
// table starts with, and the local creation of a table's files from a
// validated definition.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cursor/core/text_params_chain.h"
#include "cursor/tables/table_definitions.h"
#include "foundation/locale_collation.h"
#include "storage/engine/engine_hooks.h"
#include "storage/session/data_directory.h"
#include "storage/table/data_table.h"

namespace korvel {

enum class TTableOperation { kCreate, kEmpty, kDelete, kRename, kOptimize, kCopy };

// The cursor state the preconditions look at.
struct TTableOperationState {
  bool Exclusive = false;
  bool ReadOnly = false;
  bool IsOpen = false;
  bool ResultCursor = false;
  bool MemoryResult = false;
};

// What an operation requires of the cursor.
struct TTableOperationNeeds {
  bool Commit = false;
  bool Closed = false;
  bool Exclusive = false;
  bool Writable = false;
};
TTableOperationNeeds NeedsOf(TTableOperation operation);

// Commits the directory's pending transaction first (except on a result
// cursor whose result is not in memory), then: 10031 when the operation
// needs a closed cursor and it is open, 10253 when it needs exclusive
// access and the cursor lacks it, 11013 when it writes and the cursor is
// read-only. Errors name `context`'s table and location.
void CheckTableOperation(TTableOperation operation, const TTableOperationState& state,
                         TDataDirectory& directory, const TErrorContext& context);

// Writes a parameter set into a closed table of the directory through a
// work cursor of its own (the parameters live in the table's index pages).
void WriteTextParamsTo(TDataDirectory& directory, const std::string& tableName,
                       const TTextIndexParams& params);

// A new table's parameters: the engine's defaults; a given stop-word list
// (not null) replaces the default list, a given set replaces its default
// unless it is all zero bytes.
TTextIndexParams MergeTextIndexParams(const TLocaleStringList* stopWords,
                                      const TTextCharSet& spaceChars,
                                      const TTextCharSet& includeChars);

// Everything CreateTable takes but the name.
struct TCreateTableInput {
  std::uint32_t LocaleId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  IndexDescriptorSet Indexes{};
  std::uint32_t SecondaryCount = 0;
  std::vector<FieldDescriptor> Fields;
  std::int32_t LastAutoInc = 0;
  std::int32_t BlobBlockSize = 512;
  std::int32_t IndexPageSize = 4096;
  std::string Description;
  std::string Password;
  bool Encrypted = false;
  // Written in place without flushes (TTableDefinition::Scratch); local
  // creates only, and never sent to a server.
  bool Scratch = false;
};

// Round a size up to a multiple of 8.
std::int32_t RoundUpToEight(std::int32_t size);

// The storage definition of a validated input: slot 0 as primary, slots
// 1..n as secondary indexes, slot 31 when it is a full-text index.
TTableDefinition ToTableDefinition(const TCreateTableInput& input);

// Creates a local table: the name refused when it leaves the directory
// (11013), sizes rounded up to a multiple of 8, the definition validated
// and completed in place, 13060 when the table exists and overwrite is
// false, then the directory creates the files. The new table is returned
// open (exclusive); the caller writes what else it keeps and closes it
// with TDataDirectory::CloseTable on every path.
TDataTable& CreateTableFiles(TDataDirectory& directory, std::string_view tableName,
                             TCreateTableInput& input, bool overwrite);

}  // namespace korvel
