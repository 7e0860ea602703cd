#pragma once

// TKORVELParams: the parameters of a custom-function call (and, later, of
// queries and server procedures), on the framework's TParams. Only what the
// custom-function bridge uses is here: loading values from an engine
// parameter block.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/params.h"
#include "storage/format/table_format.h"

namespace korvel {

// Where the SQL splitter stands in a script: the 1-based character
// position, line and column of the next statement, and (out) the line and
// column where the statement it last cut out begins. All 1 for a new text.
struct TSqlParsePosition {
  std::int32_t Position = 1;
  std::int32_t Line = 1;
  std::int32_t Column = 1;
  std::int32_t StartLine = 1;
  std::int32_t StartColumn = 1;
  bool AtEnd(std::string_view text) const {
    return Position < 1 || static_cast<std::size_t>(Position) > text.size();
  }
};

class TKORVELParams : public TParams {
 public:
  explicit TKORVELParams(TComponent* owner = nullptr) : TParams(owner) {}

  // One parameter per descriptor (name, type from the engine type and
  // subtype, value). Each value lies in `block` at the descriptor's Offset:
  // a presence byte (1: a value, else NULL), then StoredSize bytes. The
  // block may come from another process: a descriptor whose slot reaches
  // outside the block raises engine error 11308 and nothing outside the
  // block is read. A string value ends at its terminator or its slot.
  void LoadFromDescriptors(std::span<const FieldDescriptor> descriptors,
                           std::span<const std::uint8_t> block);

  // Cuts the next statement out of a script (query_sql_parser.cpp): ";"
  // ends it unless it stands in a quoted text, a bracketed name or a
  // comment; each parameter reference (":name", ':"name"', ":[name]")
  // becomes "?". With createParams the collection is cleared first and
  // gets one parameter per named reference, in order. Leading and trailing
  // blanks and comments stay with the statement; statements holding
  // nothing else are passed over. Answers "" when only blanks and comments
  // are left; `at` then stands at the end of the text.
  std::string ParseSQL(std::string_view text, TSqlParsePosition& at, bool createParams);
};

}  // namespace korvel
