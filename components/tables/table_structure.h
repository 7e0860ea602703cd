#pragma once

// The structure builder of the table component: turns its field and index
// definition collections into the definition a cursor creates a table
// from. Every limit the cursor's arrays have is checked here, before any
// file exists: at most kMaxCreateFields fields (9492), at most 31 index
// definitions with a primary one first or 30 without (9487), at most
// kMaxKeyFields key fields per index (9487).

#include <cstdint>
#include <string>

#include "components/tables/korvel_field_defs.h"
#include "components/tables/korvel_index_defs.h"
#include "cursor/tables/table_operations.h"

namespace korvel {

class TStrings;

inline constexpr const char* kOnlyOnePrimaryIndexMessage = "Only one primary index allowed per table";
// The field capacity the component hands to the cursor.
inline constexpr int kMaxCreateFields = 1023;
// Name of the full-text index definition.
inline constexpr const char* kTextIndexDefinitionName = "Sys Text";

// Everything CreateTable takes beside the definitions.
struct TTableCreateArguments {
  std::int32_t LocaleID = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  std::int32_t IndexPageSize = 4096;
  std::int32_t BlobBlockSize = 512;
  // Passed through to the table header unchanged.
  std::int32_t CreationValue = 0;
  // Semicolon-separated fields of the full-text index.
  std::string TextIndexFields;
  // nullptr: the engine's default list.
  const TStrings* TextIndexStopWords = nullptr;
  // Empty: the engine's default set.
  std::string TextIndexSpaceChars;
  std::string TextIndexIncludeChars;
};

// A primary definition that is not first moves to the front (the others
// keep their order). Raises "Only one primary index allowed per table"
// when the first definition is primary too.
void MovePrimaryIndexFirst(TKORVELIndexDefs& indexDefs);

// The cursor's definition of the new table. Field numbers of `fieldDefs`
// are renumbered 1..n. Raises engine errors 9492 and 9487 for the limits
// above and "Field '%s' not found" for a key field no definition names;
// nothing is created by this step.
TCreateTableInput BuildCreateTableInput(TKORVELFieldDefs& fieldDefs,
                                        const TKORVELIndexDefs& indexDefs,
                                        const TTableCreateArguments& arguments);

// The key field numbers of a field list: "RecordID" -1, "RecordHash" -2,
// other names their definition's number. Raises as above.
void ResolveKeyFields(const std::string& fields, const TKORVELFieldDefs& fieldDefs,
                      IndexDescriptor& index);

}  // namespace korvel
