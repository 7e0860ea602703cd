#pragma once

// TKORVELParams: the parameters of a custom-function call, of a query
// (components/query/) and of a server procedure, on the framework's
// TParams: loading values from an engine parameter block or from a
// procedure's request, writing them into a procedure's result, and the SQL
// splitter.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/params.h"
#include "storage/engine/engine_hooks.h"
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

  // A server procedure's parameters as the client sent them
  // (procedure_params.cpp): the int16 count, one 768-byte descriptor each,
  // then each value (flag byte and stored bytes) with a BLOB's data after
  // it. Names and types come from the descriptors; a BLOB's value is its
  // data. A block that does not read so raises engine error 11308 and
  // leaves the collection as it was.
  void LoadFromProcedureBlock(std::span<const std::uint8_t> block);
  // The parameters, converted as a query's are (query_param_values.h),
  // into a procedure's result: one descriptor each (number, name cut to
  // 60 characters, type, subtype, scale, stored size, offset), the values
  // one after another as flag byte and stored bytes, a BLOB's 8 stored
  // bytes holding its int32 length (and 4 zero bytes) with its data
  // following. The collection's conversion errors pass on.
  void WriteProcedureResult(TProcedureResult& result) const;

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
