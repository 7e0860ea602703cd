/*
 * Turns a default, minimum or maximum text written in the user's formats into the SQL form.
 * ParseDefaultValue trims the text, picks the readers by field type, and tries the current-value
 * words before the formats. The literal helpers parse with the process-wide format settings and
 * give nothing when the text does not fit, so the caller can try another reading or hand the text
 * back as it came.
 */
#include "cursor/maintenance/upgrade_defaults.h"

#include <optional>

#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/sql_literals.h"
#include "foundation/text.h"
#include "storage/format/table_format.h"

namespace korvel {
namespace {

// Drops spaces, not tabs or line ends. "  12 " has its first other character at 2 and its last at
// 3, so two characters from 2 are kept.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The word must be passed in upper case, since only the text is folded: "Now" matches NOW. Folding
// covers just a to z, so the locale has no effect.
bool IsWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Each reader gives nothing for a text that is not of its kind.
template <class Fn>
auto Try(Fn&& fn) -> std::optional<decltype(fn())> {
  // Only a conversion error means "not of this kind"; other exceptions pass through to the
  // upgrade.
  try {
    return fn();
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

std::optional<std::string> DateLiteral(std::string_view text, const TFormatSettings& settings) {
  const auto day = Try([&] { return ParseDateByFormat(text, settings.ShortDateFormat); });
  std::string out;
  // The test of day comes first, so an empty optional is not dereferenced.
  if (!day || !TryDayNumberToSqlStr(*day, out)) return std::nullopt;
  return out;
}

std::optional<std::string> TimeLiteral(std::string_view text, const TFormatSettings& settings) {
  auto ms = Try([&] { return ParseTimeByFormat(text, settings.LongTimeFormat); });
  // The short format is tried only after the long one failed.
  if (!ms) ms = Try([&] { return ParseTimeByFormat(text, settings.ShortTimeFormat); });
  std::string out;
  if (!ms || !TryTimeOfDayToSqlStr(true, *ms, out)) return std::nullopt;
  return out;
}

std::optional<std::string> TimestampLiteral(std::string_view text,
                                            const TFormatSettings& settings) {
  for (const std::string* timeFormat : {&settings.LongTimeFormat, &settings.ShortTimeFormat}) {
    const auto stamp =
        Try([&] { return ParseDateTimeByFormat(text, settings.ShortDateFormat, *timeFormat); });
    std::int32_t day = 0;
    std::int32_t ms = 0;
    std::string out;
    // A failure at any of the three steps moves on to the next time format.
    if (stamp && DecodeTimestamp(*stamp, day, ms) &&
        TryTimestampPartsToSqlStr(true, day, ms, out)) {
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ParseDefaultValue(std::string_view text, std::uint8_t dataType) {
  const std::string_view value = Trimmed(text);
  // A text of blanks alone goes back with its blanks.
  if (value.empty()) return std::string(text);
  const auto settings = CurrentFormatSettings();
  std::optional<std::string> result;
  switch (dataType) {
    case field_type::kDate:
      if (IsWord(value, "DATE")) return "CURRENT_DATE";
      result = DateLiteral(value, *settings);
      break;
    case field_type::kTime:
      if (IsWord(value, "TIME")) return "CURRENT_TIME";
      result = TimeLiteral(value, *settings);
      break;
    case field_type::kTimestamp:
      if (IsWord(value, "NOW")) return "CURRENT_TIMESTAMP";
      if (IsWord(value, "DATE")) return "CURRENT_DATE";
      if (IsWord(value, "TIME")) return "CURRENT_TIME";
      result = TimestampLiteral(value, *settings);
      // A timestamp field may hold a date or a time alone. The date reading goes before the time
      // reading.
      if (!result) result = DateLiteral(value, *settings);
      if (!result) result = TimeLiteral(value, *settings);
      break;
    case field_type::kFloat:
      if (const auto number =
              Try([&] { return TextToFloatSep(value, settings->DecimalSeparator); })) {
        result = FloatToSqlStr(*number);
      }
      break;
    case field_type::kBcd:
      if (const auto currency =
              Try([&] { return TextToCurrencySep(value, settings->DecimalSeparator); })) {
        result = CurrencyToSqlStr(*currency);
      }
      break;
    default:
      break;
  }
  // Without a result the untrimmed text goes back, so " abc " for a date keeps its blanks.
  return result ? *result : std::string(text);
}

}  // namespace korvel
