#pragma once

// Value texts (default, minimum, maximum) of tables older than version 5
// were written in the user's date, time and number formats, with the words
// DATE, TIME and NOW for the current values. The current engine keeps
// them in the locale-independent SQL forms; ParseDefaultValue rewrites one
// text.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// The text rewritten for the current version, read with the process-wide
// format settings (the upgrade installs the table's locale for the while):
//   string, boolean, small integer, integer, bytes, word, varbytes, large
//   integer (and any other type): unchanged;
//   date: DATE -> CURRENT_DATE, a date -> a SQL date;
//   time: TIME -> CURRENT_TIME, a time -> a SQL time;
//   timestamp: NOW -> CURRENT_TIMESTAMP, DATE -> CURRENT_DATE, TIME ->
//   CURRENT_TIME, a date-time, a date or a time -> that SQL literal;
//   float: a SQL float; BCD: a SQL currency value.
// The words count in any letter case, blanks around a text are dropped. A
// text that reads as nothing of its type is returned unchanged, so the
// definition checks name the field instead of a value being lost quietly.
std::string ParseDefaultValue(std::string_view text, std::uint8_t dataType);

}  // namespace korvel
