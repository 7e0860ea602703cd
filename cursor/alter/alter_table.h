#pragma once

// The parameters of a structure change and the three ways of carrying it
// out, each a unit of its own behind TDataCursor::AlterTable:
//  - AlterDefinitionsOnly (alter_table.cpp): new descriptors and settings
//    written into the headers; no record and no key is touched.
//  - AlterIndexRebuild (alter_index_rebuild.cpp): the changed indexes are
//    emptied and filled again from the records, with the index file copied
//    aside first. Records a new unique index refuses are only noted while
//    the pass runs and removed after it completed; a stop or a failure puts
//    the copy back, and since no record was freed, the table is exactly as
//    before.
//  - AlterFullCopy (alter_full_copy.cpp): a new table is built under a
//    temporary name beside the old one and swapped in with the one table
//    swap (storage/session/table_swap.h). The old files are not touched
//    before the swap, and a failed swap puts them back.

#include <cstdint>
#include <string>
#include <vector>

#include "cursor/alter/alter_path.h"
#include "cursor/tables/table_operations.h"

namespace korvel {

class TDataCursor;
class TDataLossAsker;

// Everything AlterTable takes besides the cursor's table name.
struct TAlterTableInput {
  // Fields (numbered: an old field whose number no longer occurs is
  // dropped, a new number is a new field), indexes of slots 0..count and
  // 31, locale, user versions, description, password and encryption, index
  // page size, BLOB block size, and the last auto-increment value (-1
  // keeps the table's).
  TCreateTableInput Table;
  // No stop words given: the table's current ones.
  bool StopWordsGiven = false;
  std::vector<std::string> StopWords;
  // All zero: the table's current set.
  TTextCharSet SpaceChars{};
  TTextCharSet IncludeChars{};
  bool NoBackup = false;
  // Carried with the remote request only.
  std::uint8_t Option1 = 0;
  std::uint8_t Option2 = 0;
};

// The value of the auto-increment counter after a change: never below
// what the table has already handed out, so no value is issued twice.
std::int32_t AlterAutoIncCounter(std::int32_t current, std::int32_t highestKept,
                                 std::int32_t given);

// The work of each path on the open cursor (its table opened exclusively in
// natural order). `input` holds the new definitions, validated, with the
// fields numbered by position; `after` the same with each field numbered as
// the old field it continues, and the full-text parameters to have.
void AlterDefinitionsOnly(TDataCursor& cursor, const TAlterTableInput& input);
// False when the data-loss callback stopped the job (the table is as it
// was).
[[nodiscard]] bool AlterIndexRebuild(TDataCursor& cursor, const TAlterTableInput& input,
                                     const TAlterShape& before, const TAlterShape& after,
                                     TDataLossAsker& asker);
// Builds the new table; returns its temporary name, or an empty name when
// the callback stopped the job (nothing is left behind then). The caller
// closes the cursor and swaps the table in.
[[nodiscard]] std::string AlterFullCopy(TDataCursor& cursor, const TAlterTableInput& input,
                                        const TAlterShape& after, TDataLossAsker& asker);

// The passes of an alter on the closed, checked cursor (input validated,
// the page sizes rounded): the cursor opened in natural order, the full-text
// parameters completed in `input`, the path chosen and run. Returns the
// full copy's temporary table name (empty otherwise) with the cursor still
// open; any failure closes it again and passes the error on.
[[nodiscard]] std::string RunAlterPasses(TDataCursor& cursor, TAlterTableInput& input);

// Removes the record whose physical number is the image's link from the
// open table: its key from every index but the slots in skipSlots (only
// where the index holds it), its full-text words and BLOB blocks, the
// record count, its slot. A free slot is left as it is.
void PurgeStoredRecord(TDataCursor& cursor, const std::uint8_t* record,
                       const std::vector<std::uint8_t>& skipSlots);

}  // namespace korvel
