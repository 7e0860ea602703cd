#pragma once

// The input of text_parse_fuzz: an operation byte, a parameter byte, then the
// text and, after the first zero byte, a second text (pattern or format).
// Shared with the seed writer so seeds reach each parser.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::fuzz {

enum TextOperation : std::uint8_t {
  kConvertFromText = 0,  // ConvertValue from a string to the parameter's type
  kSqlDateValue = 1,     // ParseDateValue, ParseFormattedDateValue
  kFormattedNumber = 2,  // ParseFormattedNumber, TextToFloatSep, TextToCurrencySep
  kNumberText = 3,       // the number_text readers and the validators
  kSqlLiterals = 4,      // TryParseSql*, SqlStrTo*
  kPattern = 5,          // MatchesPattern
  kUserFormat = 6,       // ParseDateByFormat, ParseTimeByFormat, ParseDateTimeByFormat
  kTextOperationCount = 7
};

struct TextSeed {
  std::uint8_t operation;
  std::uint8_t parameter;
  std::string text;
  std::string second;
};

inline std::vector<std::uint8_t> EncodeTextInput(const TextSeed& seed) {
  std::vector<std::uint8_t> out = {seed.operation, seed.parameter};
  out.insert(out.end(), seed.text.begin(), seed.text.end());
  if (!seed.second.empty()) {
    out.push_back(0);
    out.insert(out.end(), seed.second.begin(), seed.second.end());
  }
  return out;
}

// Texts each parser accepts, and a few near misses.
inline std::vector<TextSeed> TextSeeds() {
  std::vector<TextSeed> seeds;
  const char* values[] = {"2024-01-31", "1999-12-31 23:59:59.999", "12:30:45 PM", "00:00",
                          "-123.4567", "1.5E-10", "9223372036854775807", "-32768", "65535",
                          "TRUE", "false", "  42  ", "0.00005", "1e308", "abc"};
  std::uint8_t p = 0;
  for (const char* value : values) {
    for (std::uint8_t op : {kConvertFromText, kSqlDateValue, kFormattedNumber, kNumberText,
                            kSqlLiterals}) {
      seeds.push_back({op, p++, value, {}});
    }
  }
  seeds.push_back({kPattern, 0, "Claim 1001.dat", "Claim*.dat"});
  seeds.push_back({kPattern, 1, "Claim_1001", "cl%\\_1%"});
  seeds.push_back({kPattern, 5, "100% sure", "100\\%%"});
  seeds.push_back({kPattern, 3, "ABCABCABD", "%A%B%C%D"});
  seeds.push_back({kUserFormat, 0, "31/01/2024", "dd/mm/yyyy"});
  seeds.push_back({kUserFormat, 1, "1/31/24", "m/d/yy"});
  seeds.push_back({kUserFormat, 2, "2024.01.31 13:05:09", "yyyy.mm.dd"});
  seeds.push_back({kUserFormat, 3, "1:05 PM", "h:nn AMPM"});
  return seeds;
}

}  // namespace korvel::fuzz
