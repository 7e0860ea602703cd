#pragma once

// Reading a table's 512-byte data header without opening the table (delete
// and rename read it first, so a table they cannot read is left alone, and
// an encrypted one needs its password). Only current (version 6) files are
// read here; older versions are the upgrade's.

#include <string>
#include <string_view>

#include "storage/format/table_format.h"
#include "storage/table/table_directory.h"

namespace korvel {

// Reads the header of the table's data file in the directory. Raises 11010
// for a missing file, 8961 for a short or malformed header, 12035 for an
// older version, 12036 for a newer one or a signature that is neither the
// engine's nor the default one. For an encrypted table the session's
// password whose check block the header holds is looked up (asking the
// session's password handler while there is none; 10498 when it gives
// none) and its text is returned; else the result is empty.
std::string ReadTableHeader(ITableDirectory& directory, std::string_view tableName,
                            TableFileHeader& header);

// The password part alone, for a header already read (an open table's).
std::string FindHeaderPassword(ITableDirectory& directory, std::string_view tableName,
                               const TableFileHeader& header);

}  // namespace korvel
