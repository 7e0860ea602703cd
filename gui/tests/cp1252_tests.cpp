/*
 * Checks the conversion between bytes and characters in both directions, first on chosen values
 * and then over all 256 bytes, and the choice between UTF-8 and Windows-1252 for text to be
 * displayed.
 */
#include "gui/cp1252.h"

#include <gtest/gtest.h>

#include "gui/display_text.h"

namespace korvel {
namespace {

TEST(Cp1252, ChosenBytesShowAsTheirCharacters) {
  struct Case {
    unsigned char byte;
    char16_t unit;
  };
  // Besides plain letters these are the ends of the 0x80 to 0x9F block and the bytes Windows-1252
  // leaves undefined, such as 0x81, which map to the code point of the same number.
  const Case cases[] = {
      {0x41, u'A'},    {0x00, 0x0000},  {0x7F, 0x007F},  {0x80, 0x20AC},  {0x81, 0x0081},
      {0x8A, 0x0160},  {0x8D, 0x008D},  {0x8F, 0x008F},  {0x90, 0x0090},  {0x92, 0x2019},
      {0x96, 0x2013},  {0x9D, 0x009D},  {0x9F, 0x0178},  {0xA0, 0x00A0},  {0xE9, 0x00E9},
      {0xFF, 0x00FF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp1252ToUnicode(c.byte), c.unit) << int(c.byte);
    EXPECT_EQ(UnicodeToCp1252(c.unit), c.byte) << int(c.byte);
  }
}

TEST(Cp1252, EveryByteComesBackAndNoTwoShareACharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::u16string shown = DecodeCp1252(all);
  EXPECT_EQ(EncodeCp1252(shown), all);
  EXPECT_EQ(ToCp1252(FromCp1252(all)), all);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) ASSERT_NE(shown[i], shown[j]) << i << " " << j;
  }
}

TEST(Cp1252, CharactersWithoutAByteBecomeQuestionMarks) {
  EXPECT_FALSE(UnicodeToCp1252(0x0100).has_value());
  EXPECT_FALSE(UnicodeToCp1252(0x0080).has_value());  // shown as the euro sign instead
  // The literal is split because a hex escape takes in all hex digits after it: "\x80c" would be
  // one escape.
  EXPECT_EQ(EncodeCp1252(u"a\u4E2Db\u20ACc"), "a?b\x80"
                                                "c");
  // A character outside the 16-bit range is two units in UTF-16 but gives a single question mark.
  EXPECT_EQ(EncodeCp1252(u"x\U0001F600y"), "x?y");
}

TEST(DisplayText, Utf8NamesShowAsUtf8AndOtherBytesAsWindows1252) {
  EXPECT_EQ(ToDisplayText("plain"), QString("plain"));
  EXPECT_EQ(ToDisplayText("/home/jos\xC3\xA9"), QString::fromUtf8("/home/jos\xC3\xA9"));
  // A lone 0xE9 at the end is not valid UTF-8, so the text is read as Windows-1252.
  EXPECT_EQ(ToDisplayText("caf\xE9"), QString::fromUtf8("caf\xC3\xA9"));
  EXPECT_EQ(ToDisplayText("\x80"), QString(QChar(0x20AC)));
}

}  // namespace
}  // namespace korvel
