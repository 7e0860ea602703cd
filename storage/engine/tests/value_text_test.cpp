#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/convert.h"
#include "foundation/format_settings.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

// A field's default, minimum and maximum texts pass IsValidValueText when the
// table is defined and go through ConvertValue when they are used: a text
// the check accepts must convert, under whatever locale the process runs.
TEST(ValueText, AcceptedTextsConvertUnderEveryLocale) {
  const TDataType types[] = {dtBcd, dtFloat, dtBoolean, dtSmallInt, dtInteger, dtWord, dtLargeInt};
  const char* const texts[] = {"1.5", "1,5", "-2.25", ".5", "1.5e3", "1,000", "1.2.3", "abc",
                               "922337203685477.5808", "32768", "-1", "65535", "TRUE"};
  for (const std::uint32_t locale : {0u, 1033u, 1031u, 1036u}) {
    TFormatSettingsLock lock;
    TFormatSettings saved, installed;
    SaveFormatSettings(saved);
    GetLocaleFormatSettings(locale, installed);
    RestoreFormatSettings(installed);
    for (const TDataType type : types) {
      for (const char* text : texts) {
        SCOPED_TRACE(::testing::Message() << "locale " << locale << " type " << int(type) << " '"
                                          << text << "'");
        std::vector<std::uint8_t> buffer(kValueBufferSize, 0);
        std::memcpy(buffer.data(), text, std::strlen(text));
        const auto size = static_cast<std::uint16_t>(std::strlen(text) + 1);
        const bool converts = ConvertValue(dtString, size, buffer, 2, size, type);
        if (TDataEngine::IsValidValueText(text, type)) {
          EXPECT_TRUE(converts);
        }
      }
    }
    RestoreFormatSettings(saved);
  }
}

}  // namespace
}  // namespace korvel
