// The face of table maintenance: verify and repair (the preconditions, the
// maintenance open of the table and the start and end lines around the
// passes of TTableVerifier), the BLOB chain work of those passes
// (maintenance/blob_chain_check.h) and the upgrade of an older table
// (maintenance/upgrade_table.h).

#include <exception>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/maintenance/blob_chain_check.h"
#include "cursor/maintenance/table_verifier.h"
#include "cursor/maintenance/upgrade_decoder.h"
#include "cursor/maintenance/upgrade_table.h"
#include "cursor/maintenance/verify_log.h"

namespace korvel {

namespace {

// The cursor's open flags and callbacks as the caller set them, put back
// when the work is done: the maintenance open changes the flags, and a
// close clears the callbacks.
class TMaintenanceScope {
 public:
  explicit TMaintenanceScope(TDataCursor& cursor, TDataDirectory& directory)
      : cursor_(cursor),
        directory_(directory),
        exclusive_(cursor.Exclusive()),
        noIndexes_(cursor.NoIndexes()),
        maintenance_(directory.MaintenanceOpen()) {
    cursor_.SetExclusive(true);
    cursor_.SetNoIndexes(true);
    directory_.SetMaintenanceOpen(true);
  }
  ~TMaintenanceScope() {
    directory_.SetMaintenanceOpen(maintenance_);
    cursor_.SetExclusive(exclusive_);
    cursor_.SetNoIndexes(noIndexes_);
  }
  TMaintenanceScope(const TMaintenanceScope&) = delete;
  TMaintenanceScope& operator=(const TMaintenanceScope&) = delete;

 private:
  TDataCursor& cursor_;
  TDataDirectory& directory_;
  bool exclusive_;
  bool noIndexes_;
  bool maintenance_;
};

}  // namespace

bool TDataCursor::VerifyRepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                                    bool forceIndexRebuild, std::uint8_t option1,
                                    std::uint8_t option2) {
  CommitBeforeMaintenance();
  RequireClosed();
  return side_->RepairTable(verifyOnly, lenientBlobOwnership, undelete, forceIndexRebuild, option1,
                            option2);
}

bool TDataCursor::LocalRepairTable(bool verifyOnly, bool lenientBlobOwnership, bool undelete,
                                   bool forceIndexRebuild) {
  const TCursorCallbacks saved = callbacks_;
  auto restoreCallbacks = [&] { callbacks_.RestoreReports(saved); };

  const TVerifyLog lines(*this, verifyOnly);
  bool result = false;
  {
    TMaintenanceScope scope(*this, directory_);
    try {
      // A failed open closes the cursor again, which clears the callbacks:
      // they are put back below on every path.
      OpenCursor();
      if (!verifyOnly) RequireWritable();
      // The work reads record slots: natural order, with no index's layout
      // left behind and no position taken from the index order.
      SelectNaturalOrder();
      SetEmpty();
      lines.Line((verifyOnly ? "Verification of table " : "Repair of table ") + lines.TableName() +
                 " started at " + VerifyLogNow());
      TVerifyOptions options;
      options.VerifyOnly = verifyOnly;
      options.LenientBlobOwnership = lenientBlobOwnership;
      options.Undelete = undelete;
      options.ForceIndexRebuild = forceIndexRebuild;
      TTableVerifier verifier(*this, options);
      result = verifier.Run();
      verifier.CheckInvariants();
      lines.Line((verifyOnly ? "Verification of table " : "Repair of table ") + lines.TableName() +
                 " completed at " + VerifyLogNow());
    } catch (const EKORVELEngineError& error) {
      // A table that cannot even be opened for the work (its data header
      // is gone) says why in the log as well.
      if (!error.ErrorMessage().empty()) {
        lines.Line((verifyOnly ? "Verification of table " : "Repair of table ") +
                   lines.TableName() + " failed: " + error.ErrorMessage());
      }
      try {
        CloseCursor(true);
      } catch (...) {
        // The work's own failure is the one to report.
      }
      restoreCallbacks();
      throw;
    } catch (...) {
      try {
        CloseCursor(true);
      } catch (...) {
        // The work's own failure is the one to report.
      }
      restoreCallbacks();
      throw;
    }
    try {
      CloseCursor(true);
    } catch (...) {
      restoreCallbacks();
      throw;
    }
  }
  restoreCallbacks();
  return result;
}

void TDataCursor::UpgradeTable(std::uint8_t option1, std::uint8_t option2) {
  side_->UpgradeTable(option1, option2);
}

void TDataCursor::LocalUpgradeTable(std::uint8_t option1, std::uint8_t option2) {
  RunTableUpgrade(*this, BuiltInOldTableDecoders(), ClosingUpgradeRepair(), option1, option2);
}

bool TDataCursor::VerifyBlobChain(bool verifyOnly, std::int32_t& firstBlock, bool lenient,
                                  std::int32_t blobId, std::int32_t physicalRecord,
                                  std::int32_t recordId) {
  return TBlobChainCheck(*this).VerifyChain(verifyOnly, firstBlock, lenient, blobId, physicalRecord,
                                            recordId);
}

bool TDataCursor::RecoverDeletedBlob(std::int32_t& firstBlock, std::int32_t blobId) {
  return TBlobChainCheck(*this).RecoverDeleted(firstBlock, blobId);
}

}  // namespace korvel
