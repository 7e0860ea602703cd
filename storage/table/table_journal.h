#pragma once

// The two steps the shared table's write-back, open, refresh and rollback
// take with its undo journal (commit_journal.h, owned by the table). Only
// the table's own sources include this header.

#include "storage/table/commit_journal.h"

namespace korvel {

class TDataTable;

// Arms the journal with what the coming write-back of the table
// overwrites: the headers, the descriptors that changed, every dirty
// buffer inside its file.
void ArmTableJournal(TDataTable& table);

// Puts back what a write-back the data header never published changed
// (this process's failed one, or another's that was killed), reads the
// headers again and moves the data header's update counter: true when it
// did.
bool RollBackCutWriteBack(TDataTable& table);

}  // namespace korvel
