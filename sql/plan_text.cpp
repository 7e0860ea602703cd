/*
 * Builds the text lines that frame a statement's plan and turns clock readings into the time shown
 * there. The head and foot append to the caller's vector, so the plan's own lines must be added
 * between the two calls. Tick sources count milliseconds, and two readings become the seconds that
 * the foot prints.
 */
#include "sql/plan_text.h"

#include <chrono>
#include <cstdio>

namespace korvel {

std::string RepeatText(char c, std::size_t count) { return std::string(count, c); }

std::string TrimRight(std::string_view text) {
  // Control characters such as tabs and line ends go too; the cast keeps bytes above 127 from
  // counting as negative.
  std::size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(0, end));
}

std::string FormatElapsedSeconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", seconds);
  return buffer;
}

void AddStatementHead(std::vector<std::string>& plan, std::string_view statementText) {
  plan.push_back(RepeatText('=', kPlanRuleWidth));
  plan.emplace_back(kPlanStatementCaption);
  plan.push_back(RepeatText('=', kPlanRuleWidth));
  plan.emplace_back();
  plan.push_back(TrimRight(statementText));
  plan.emplace_back();
}

void AddStatementFoot(std::vector<std::string>& plan, std::int32_t rowsAffected, double seconds) {
  plan.push_back(RepeatText('=', kPlanRuleWidth));
  plan.push_back(">>>>> " + std::to_string(rowsAffected) + " rows affected in " +
                 FormatElapsedSeconds(seconds) + " seconds");
  plan.push_back(RepeatText('=', kPlanRuleWidth));
}

TTickSource SystemTicks() {
  return [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  };
}

double TicksToSeconds(std::uint64_t start, std::uint64_t now) {
  // A reading not later than the start gives 0 instead of wrapping the unsigned difference; 1500
  // to 3750 gives 2.25.
  return now > start ? static_cast<double>(now - start) / 1000.0 : 0.0;
}

}  // namespace korvel
