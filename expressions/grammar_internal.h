#pragma once

// Shared between the grammar's source files: the function keywords and the
// argument syntax each one takes.

#include <cstdint>
#include <string_view>

namespace korvel {

enum class TFunctionSyntax : std::uint8_t {
  Aggregate,     // one argument; needs the aggregate permission
  One,           // one argument
  TextCount,     // text FOR|, count
  Concat,        // text WITH|, text
  Substring,     // text FROM|, start [FOR|, length]
  Replace,       // search WITH|, replacement IN|, text
  SearchIn,      // search IN|, text
  Cast,          // value AS|, data type
  Trim,          // LEADING|TRAILING|BOTH characters FROM|, text
  MadeTrim,      // text; the characters to trim are a blank
  Extract,       // part FROM|, value
  OptionalTo,    // value [TO|, decimals]
  Two,           // value, value
  Power,         // value TO|, exponent
  NoArguments,   // "()" optional
  Rand,          // [( [[RANGE] limit] )]
  If,            // condition THEN|, value ELSE|, value
  IfNull,        // value THEN|, value ELSE|, value
  NullIf,        // value, value
  Coalesce,      // value {, value}
  TextSearch,    // search IN|, column
  TableName,     // a table name
  Case,          // CASE [operand] WHEN ... THEN ... [ELSE ...] END
};

struct TFunctionWord {
  std::string_view Keyword;
  std::uint8_t Code;
  TFunctionSyntax Syntax;
};

// The built-in function a keyword names (letter case ignored); nullptr for
// any other word.
const TFunctionWord* FindFunctionWord(std::string_view keyword);

}  // namespace korvel
