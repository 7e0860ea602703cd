#pragma once

// The parameters of a delimited text job, the same for import and export
// (and, later, for the remote requests that carry them to a server).

#include <cstddef>
#include <string>
#include <vector>

#include "storage/format/table_format.h"

namespace korvel {

// Values of the file are read and written in chunks of this many bytes; a
// line longer than a chunk makes the import's window grow up to
// kMaxImportLineLength.
inline constexpr std::size_t kTextChunkSize = 65536;
// The longest line an import accepts (a line of 1024 fields of 512
// characters, every one a quote doubled, fits with room to spare).
inline constexpr std::size_t kMaxImportLineLength = 16u * 1024u * 1024u;
// A value text is cut to this many characters before conversion; an
// exported value (other than a string) is at most this long.
inline constexpr std::size_t kMaxValueTextLength = 512;
// The export writes its buffer out before it would pass this many bytes.
inline constexpr std::size_t kExportFlushLimit = 65535;

struct TTextTransferJob {
  // The file on this machine's file system.
  std::string FileName;
  char Delimiter = ',';
  // The fields, in the order of the file's columns: the cursor's fields are
  // found by name (a descriptor without a name by its number). Empty: only
  // with a field-name line on import.
  std::vector<FieldDescriptor> Fields;
  // Dates, times and timestamps (date, a blank, time) in these formats.
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:nn:ss";
  // Floats and BCD values with this decimal separator.
  char DecimalSeparator = '.';
  // Export writes, import reads, a first line of field names.
  bool WithFieldNames = false;
  // A server runs the job with its table-progress callback when set; a
  // local job reports to the cursor's progress callback either way.
  bool Progress = false;
};

}  // namespace korvel
