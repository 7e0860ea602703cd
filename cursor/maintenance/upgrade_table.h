#pragma once

// The upgrade of a table written by an older release (table versions 0..5)
// to the current version 6, behind TDataCursor::UpgradeTable.
//
// Steps, each reported through the cursor's callbacks (lines through the
// status-message callback, named steps with a percentage through the
// log-message callback):
//  1. Commit, closed, exclusive, writable; a remote cursor sends request 500.
//     The first 127 bytes of the data file give the version (offset 8): a
//     current or newer table is left as it is, with its line.
//  2. The old table is read through a decoder (upgrade_decoder.h); an
//     encrypted one needs its password in the session (the session's
//     password request is asked while it is not; none: 10498).
//  3. The new table is written complete under a temporary table name in
//     the table's own directory, so that taking the table's name is a
//     rename on the same file system: definitions, records, BLOB blocks,
//     counters, full-text parameters. Nothing of the old files changes
//     until this is done; a failure removes the new files again.
//  4. When the old data file's first bytes are no longer what step 1 read
//     (another upgrade got there first), nothing is moved: 11013. Otherwise
//     each old file takes the upgrade extension (".dup", ".iup", ".bup";
//     an earlier file of that name is deleted first), the data file first,
//     so that the name never opens half old, half new; then the new table
//     takes the name through the table swap. A failed swap puts the old
//     files back under the table's name.
//  5. The closing repair (lenient BLOB ownership, forced index rebuild)
//     fills the indexes and stamps the BLOB blocks with their records' ids.
//
// The closing repair is a seam (TUpgradeRepair) so that the conversion can
// be run and checked on its own; the default is the cursor's
// VerifyRepairTable.

#include <cstdint>
#include <functional>

#include "cursor/maintenance/upgrade_decoder.h"

namespace korvel {

class TDataCursor;

using TUpgradeRepair =
    std::function<void(TDataCursor& cursor, std::uint8_t option1, std::uint8_t option2)>;

// VerifyRepairTable(repair, lenient BLOB ownership, no undelete, forced
// index rebuild, the two option bytes).
TUpgradeRepair ClosingUpgradeRepair();

// UpgradeTable of the cursor with the decoders and closing repair given.
void RunTableUpgrade(TDataCursor& cursor, const TOldTableDecoderFactory& decoders,
                     const TUpgradeRepair& repair, std::uint8_t option1, std::uint8_t option2);

}  // namespace korvel
