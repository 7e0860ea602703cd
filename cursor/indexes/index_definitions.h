#pragma once

// Adding an index to a table through a cursor (the face's AddPrimaryIndex
// and AddSecondaryIndex): needs an exclusive, writable cursor; a pending
// transaction is committed first; the definition is completed and checked
// (errors name the index, "Primary" for the primary); the index file is
// copied aside, the descriptor installed and every record's key filled in.
// A pass that ends early (the data-loss callback stops it, or an error)
// puts the copy back, so the table keeps its old indexes and records.
// Records whose key is a duplicate in a unique index are removed only
// after a complete pass.

#include <string>

#include "storage/engine/engine_error.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;

void AddTableIndex(TDataCursor& cursor, const IndexDescriptor& definition, bool primary,
                   bool purgeDuplicates);

// Raises code naming the cursor's table and database, the index and the
// field.
void RaiseIndexError(const TDataCursor& cursor, ErrorCode code, const std::string& indexName,
                     const std::string& fieldName = {});

}  // namespace korvel
