#pragma once

// The frame of a statement's plan text and its timing: the head written
// before a statement runs, the foot after it, and the elapsed seconds
// measured in milliseconds of a tick counter. Rules are 80 characters
// wide; a statement block is framed by rules of "=".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr std::size_t kPlanRuleWidth = 80;
inline constexpr std::string_view kPlanStatementCaption = "SQL statement (Executed with 4.26 Build 3)";

std::string RepeatText(char c, std::size_t count);

// The text with trailing blanks (spaces, tabs, line ends) removed.
std::string TrimRight(std::string_view text);

// Seconds in general floating-point form, up to 15 significant digits
// ("0", "0.25", "1.5", "12.345").
std::string FormatElapsedSeconds(double seconds);

// A rule of "=", the caption, a rule, an empty line, the statement's text
// trimmed right, an empty line.
void AddStatementHead(std::vector<std::string>& plan, std::string_view statementText);

// A rule of "=", ">>>>> N rows affected in S seconds", a rule of "=".
void AddStatementFoot(std::vector<std::string>& plan, std::int32_t rowsAffected, double seconds);

// Milliseconds since some fixed moment; tests pass their own counter.
using TTickSource = std::function<std::uint64_t()>;
TTickSource SystemTicks();

// Elapsed seconds between two tick counts: (now - start) / 1000 when the
// count grew, else 0.
double TicksToSeconds(std::uint64_t start, std::uint64_t now);

}  // namespace korvel
