#include <gtest/gtest.h>

#include <random>
#include <string>

#include "expressions/operators.h"
#include "foundation/wildcards.h"

namespace korvel {
namespace {

struct PrefixCase {
  const char* Pattern;
  char Wildcard;
  char Escape;
  bool Expected;
  const char* Prefix;  // when expected
};

TEST(OperatorsPrefixTest, Table) {
  const PrefixCase cases[] = {
      {"abc%", '%', 0, true, "abc"},
      {"ab%c", '%', 0, false, nullptr},
      {"%", '%', 0, true, ""},
      {"%%", '%', 0, true, ""},
      {"ab\\%", '%', '\\', false, nullptr},
      {"a%", '%', 0, true, "a"},
      {"", '%', 0, false, nullptr},
      {"abc", '%', 0, false, nullptr},
      {"%abc", '%', 0, false, nullptr},
      {"abc%%", '%', 0, true, "abc"},
      {"ab%%c", '%', 0, false, nullptr},
      // An escaped wildcard is a literal: no prefix pattern when nothing follows.
      {"\\%", '%', '\\', false, nullptr},
      {"\\%%", '%', '\\', true, "%"},
      // Escapes inside the prefix are resolved in the prefix handed on.
      {"a\\%b%", '%', '\\', true, "a%b"},
      {"a\\\\%", '%', '\\', true, "a\\"},
      {"a\\_b%", '%', '\\', true, "a_b"},
      {"a\\b%", '%', '\\', true, "ab"},
      {"ab%\\%", '%', '\\', false, nullptr},
      // An escape as last character is literal.
      {"ab\\", '%', '\\', false, nullptr},
      // '_' is one character of any kind in SQL patterns.
      {"a_c%", '%', 0, false, nullptr},
      {"a%_", '%', 0, false, nullptr},
      // With the escape the wildcard itself, a doubled wildcard is a literal.
      {"ab%%", '%', '%', false, nullptr},
      {"ab%%%", '%', '%', true, "ab%"},
      {"%", '%', '%', true, ""},
      // The plain wildcard: '_' and '?' are ordinary.
      {"abc*", '*', 0, true, "abc"},
      {"a_?c**", '*', 0, true, "a_?c"},
      {"*", '*', 0, true, ""},
      {"a*b", '*', 0, false, nullptr},
      {"ab%", '*', 0, false, nullptr},
  };
  for (const auto& c : cases) {
    std::string prefix = "untouched";
    EXPECT_EQ(IsPrefixPattern(c.Pattern, c.Wildcard, c.Escape, &prefix), c.Expected) << c.Pattern;
    if (c.Expected) {
      EXPECT_EQ(prefix, c.Prefix) << c.Pattern;
    } else {
      EXPECT_EQ(prefix, "untouched") << c.Pattern;
    }
    EXPECT_EQ(IsPrefixPattern(c.Pattern, c.Wildcard, c.Escape), c.Expected) << c.Pattern;
  }
}

// A prefix pattern and its prefix must agree with the matcher on every text:
// the pattern matches exactly the texts starting with the prefix.
TEST(OperatorsPrefixTest, AgreesWithTheMatcher) {
  std::mt19937 random(5);
  const std::string alphabet = "ab%_\\";
  const auto randomText = [&](std::size_t maxLength) {
    std::string s(random() % (maxLength + 1), ' ');
    for (char& ch : s) ch = alphabet[random() % alphabet.size()];
    return s;
  };
  int prefixPatterns = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string pattern = randomText(6);
    const char escape = random() % 3 == 0 ? '\0' : random() % 5 == 0 ? '%' : '\\';
    std::string prefix;
    if (!IsPrefixPattern(pattern, '%', escape, &prefix)) continue;
    ++prefixPatterns;
    const std::string escapeText = escape == '\0' ? "" : std::string(1, escape);
    // The matcher lets a run of two or more trailing wildcards match nothing
    // only when the run is a single wildcard (wildcards.h), so the bare prefix
    // is compared only when one wildcard ends the pattern.
    std::string shorter;
    const bool severalWildcards =
        IsPrefixPattern(std::string_view(pattern).substr(0, pattern.size() - 1), '%', escape,
                        &shorter) &&
        shorter == prefix;
    for (int k = 0; k < 40; ++k) {
      std::string text = randomText(8);
      if (k % 2 == 0) text = prefix + text;  // half of them start with the prefix
      if (text == prefix && severalWildcards) continue;
      EXPECT_EQ(MatchesPattern(text, pattern, psSql, true, escapeText), text.starts_with(prefix))
          << "pattern " << pattern << " escape " << int{escape} << " text " << text;
    }
  }
  EXPECT_GT(prefixPatterns, 100);
}

}  // namespace
}  // namespace korvel
