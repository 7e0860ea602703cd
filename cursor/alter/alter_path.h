#pragma once

// Which work a change of a table's structure needs, decided from the old
// and the new definitions alone (no files are read here):
//  - a full copy of every record into a new table when the stored record
//    changes shape or meaning, or a setting that every file depends on
//    changes (encryption, password, page and block sizes, locale);
//  - else a rebuild of the indexes when an index definition, the secondary
//    index count or the full-text parameters change;
//  - else only the definitions and settings are written.
// Names and descriptions of fields never need more than the last.

#include <cstdint>
#include <string>
#include <vector>

#include "cursor/core/text_params_chain.h"
#include "storage/format/table_format.h"

namespace korvel {

enum class TAlterPath : std::uint8_t { kDefinitionsOnly = 0, kIndexRebuild = 1, kFullCopy = 2 };

// One side of the comparison: validated, completed definitions (stored
// sizes and offsets set, as the table file holds them).
struct TAlterShape {
  std::int32_t LocaleId = 0;
  bool Encrypted = false;
  std::string Password;
  std::int32_t IndexPageSize = 4096;
  std::int32_t BlobBlockSize = 512;
  std::vector<FieldDescriptor> Fields;
  std::uint32_t SecondaryCount = 0;
  IndexDescriptorSet Indexes{};
  TTextIndexParams TextParams;
};

// The field at the same position keeps its stored data as it is: same
// number, type, stored size, decimals, required flag, case option, BLOB
// compression and default, minimum and maximum texts (letter case
// ignored), and an integer that does not become auto-increment.
bool SameFieldData(const FieldDescriptor& before, const FieldDescriptor& after);

// Two index definitions build the same keys under the same name. The
// full-text marker byte, which the index file clears on store, is not
// compared.
bool SameIndexDefinition(const IndexDescriptor& before, const IndexDescriptor& after);

TAlterPath ChooseAlterPath(const TAlterShape& before, const TAlterShape& after);

}  // namespace korvel
