/*
 * Checks the line store against simple models that are slow but easy to trust. Fixed tables cover
 * line breaks and the edges of the text; a long random run then applies the same edit to the store
 * and to a vector of lines and compares the two after each step. Positional edits are modelled on
 * the joined text, with helpers turning positions into offsets and back. A last test bounds the
 * bytes kept for replaced lines.
 */
#include "gui/line_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The reference: the whole text as one string, every line followed by LF.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// CR LF and lone CR as LF.
std::string Unified(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // CR LF counts as one break, but CR CR LF as two: "a\r\r\nb" becomes "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines of a text with LF breaks; a break at the very end adds no line.
std::vector<std::string> SplitReference(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After a final break `start` equals the size and the loop ends, so "a\n" gives one line, "\n\n"
  // two empty ones and an empty text none.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each earlier line counts one byte more for its LF: with lines "ab" and "cd", position {1, 1} is
// 3 + 1 = 4. The line may equal the number of lines; with column 0 that is the end of the joined
// text.
std::size_t OffsetOf(const std::vector<std::string>& lines, TTextPosition position) {
  std::size_t offset = 0;
  for (int i = 0; i < position.line; ++i) offset += lines[static_cast<std::size_t>(i)].size() + 1;
  return offset + static_cast<std::size_t>(position.column);
}

// Reverses OffsetOf. The line is the number of breaks before the offset, the column the distance
// from the last of them: in "ab\ncd\n" offset 4 has one break before it, at 2, so the line starts
// at 3 and the result is {1, 1}.
TTextPosition PositionOf(const std::string& text, std::size_t offset) {
  const auto line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  // The search starts one before the offset, because a break at the offset itself still belongs to
  // the line it ends. Offset 0 has nothing before it and is kept from wrapping around.
  const std::size_t lineStart = text.rfind('\n', offset == 0 ? std::string::npos : offset - 1);
  const std::size_t start = offset == 0 || lineStart == std::string::npos ? 0 : lineStart + 1;
  return {line, static_cast<int>(offset - start)};
}

std::vector<std::string> LinesOf(const TLineStore& store) {
  std::vector<std::string> lines;
  for (int i = 0; i < store.Count(); ++i) lines.emplace_back(store.Line(i));
  return lines;
}

TEST(LineStore, FileBytesSplitAsATextAreaShowsThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // LF CR is two breaks, unlike CR LF, so "a\n\rb" has an empty line in the middle. The last case
  // gives its lengths, since a zero byte would otherwise end the literal.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  // Shared by all cases, so each Assign must also leave nothing of the lines before it.
  TLineStore store;
  for (const Case& c : cases) {
    store.Assign(std::string(c.bytes));
    EXPECT_EQ(LinesOf(store), c.lines) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(store.Line(store.Count()), "");  // the place after the last break
    store.CheckInvariants();
  }
}

TEST(LineStore, ReplaceAtTheEdgesOfTheText) {
  struct Case {
    std::string before;
    TTextPosition from;
    TTextPosition to;
    std::string text;
    std::vector<std::string> after;
    TTextPosition end;
  };
  // The line number may equal Count, with column 0: the place after the last break. In the case
  // with "X\r\nY\rZ" the "a" before the range joins X and the "d" after it joins Z, and the end
  // {2, 1} lies between Z and d.
  const std::vector<Case> cases = {
      {"", {0, 0}, {0, 0}, "x", {"x"}, {0, 1}},                       // typed into an empty text
      {"", {0, 0}, {0, 0}, "x\n", {"x"}, {1, 0}},                     // a break at the end adds no line
      {"a\n", {1, 0}, {1, 0}, "b", {"a", "b"}, {1, 1}},               // typed after the last break
      {"a\n", {1, 0}, {1, 0}, "\n", {"a", ""}, {2, 0}},               // a new empty last line
      {"a\n\n", {1, 0}, {2, 0}, "", {"a"}, {1, 0}},                   // the empty last line removed
      {"a\nb\n", {0, 1}, {2, 0}, "", {"a"}, {0, 1}},                  // up to the end
      {"ab\ncd\n", {0, 1}, {1, 1}, "X\r\nY\rZ", {"aX", "Y", "Zd"}, {2, 1}},
      {"ab\ncd\n", {0, 0}, {2, 0}, "", {}, {0, 0}},                   // everything
      {"ab\n", {0, 1}, {0, 1}, "", {"ab"}, {0, 1}},                   // nothing at all
  };
  for (const Case& c : cases) {
    TLineStore store;
    store.Assign(std::string(c.before));
    // The returned position lies just after the inserted text, even where no line is: "x\n" put
    // into an empty text gives one line but ends at {1, 0}.
    EXPECT_EQ(store.Replace(c.from, c.to, c.text), c.end) << ::testing::PrintToString(c.before);
    EXPECT_EQ(LinesOf(store), c.after) << ::testing::PrintToString(c.before);
    store.CheckInvariants();
  }
  TLineStore store;
  store.Assign("ab\n");
  EXPECT_THROW(store.Replace({0, 3}, {0, 3}, "x"), std::out_of_range);
  EXPECT_THROW(store.Replace({0, 2}, {0, 1}, "x"), std::out_of_range);
  EXPECT_THROW(store.Replace({2, 0}, {2, 0}, "x"), std::out_of_range);
  EXPECT_THROW(store.Put(1, "x"), std::out_of_range);
  // Index 1 would append; 2 would leave a gap.
  EXPECT_THROW(store.Insert(2, "x"), std::out_of_range);
  EXPECT_THROW(store.Delete(-1), std::out_of_range);
  // The refused calls must have left the text as it was.
  EXPECT_EQ(LinesOf(store), std::vector<std::string>{"ab"});
}

// Random edits of every kind against a vector of lines and, for positional
// replacement, against the whole text as one string.
TEST(LineStore, RandomEditsMatchAVectorOfLines) {
  // The seed is fixed, so a failing step comes back on the next run.
  std::mt19937 random(3402);
  auto randomText = [&](int maxLength, bool breaks) {
    static const char kBytes[] = {'a', 'b', ' ', '\0', '\xff', '\r', '\n'};
    std::string text;
    const int length = static_cast<int>(random() % static_cast<unsigned>(maxLength + 1));
    // The two break characters stand last in the table, so taking the remainder by 5 leaves them
    // out. That matters for Put and Insert, whose model expects one line for one text.
    for (int i = 0; i < length; ++i) text.push_back(kBytes[random() % (breaks ? 7 : 5)]);
    return text;
  };
  auto randomPosition = [&](const std::vector<std::string>& lines) {
    // One more than the last line, to reach the place after the final break; its length is taken
    // as 0, so the column there is 0.
    const int line = static_cast<int>(random() % (lines.size() + 1));
    const std::size_t length = static_cast<std::size_t>(line) < lines.size() ? lines[static_cast<std::size_t>(line)].size() : 0;
    return TTextPosition{line, static_cast<int>(random() % (length + 1))};
  };
  TLineStore store;
  std::vector<std::string> model;
  for (int step = 0; step < 6000; ++step) {
    const int n = static_cast<int>(model.size());
    switch (random() % 9) {
      case 0:
      case 1: {
        const TTextPosition a = randomPosition(model);
        const TTextPosition b = randomPosition(model);
        const TTextPosition from = std::min(a, b);
        const TTextPosition to = std::max(a, b);
        const std::string text = randomText(random() % 4 == 0 ? 40 : 6, true);
        const std::string joined = Joined(model);
        const std::size_t start = OffsetOf(model, from);
        // Compared before Replace, while store and model still hold the same text.
        ASSERT_EQ(store.TextBetween(from, to), joined.substr(start, OffsetOf(model, to) - start));
        const std::string after = joined.substr(0, start) + Unified(text) + joined.substr(OffsetOf(model, to));
        const TTextPosition end = store.Replace(from, to, text);
        // The inserted length is measured after unifying the breaks: a CR LF moves the end by one
        // line, not by two characters.
        ASSERT_EQ(end, PositionOf(after, start + Unified(text).size()));
        model = SplitReference(after);
        break;
      }
      case 2:
        if (n > 0) {
          const int at = static_cast<int>(random() % static_cast<unsigned>(n));
          // One time in eight a text may reach 3000 bytes, so the longest line jumps up and, once
          // replaced or deleted, down again.
          const std::string text = randomText(random() % 8 == 0 ? 3000 : 8, false);
          store.Put(at, text);
          model[static_cast<std::size_t>(at)] = text;
        }
        break;
      case 3:
      case 4: {
        const int at = static_cast<int>(random() % static_cast<unsigned>(n + 1));
        const std::string text = randomText(8, false);
        store.Insert(at, text);
        model.insert(model.begin() + at, text);
        break;
      }
      case 5:
        if (n > 0) {
          const int at = static_cast<int>(random() % static_cast<unsigned>(n));
          store.Delete(at);
          model.erase(model.begin() + at);
        }
        break;
      case 6:
        // Clearing happens in about 1 of 360 steps, some 17 times in the run, which leaves the
        // text time to grow in between.
        if (random() % 40 == 0) {
          store.Clear();
          model.clear();
        }
        break;
      case 7:
        if (random() % 20 == 0) {
          const std::string bytes = randomText(200, true);
          store.Assign(std::string(bytes));
          model = SplitReference(Unified(bytes));
        }
        break;
      default: {
        const TTextPosition position = randomPosition(model);
        // The line moves on by 0 to 2 and the column by -1 to 1, so the position may be valid,
        // past the end or before the start of a line.
        const TTextPosition outside{position.line + static_cast<int>(random() % 3),
                                    position.column + static_cast<int>(random() % 3) - 1};
        const TTextPosition clamped = store.Clamp(outside);
        ASSERT_LE(clamped.line, n);
        ASSERT_GE(clamped.column, 0);
        ASSERT_LE(static_cast<std::size_t>(clamped.column), store.Line(clamped.line).size());
        // The line is tested first, so that the store is not asked for one it does not have. A
        // position that was already valid must come back unchanged.
        if (outside.line <= n && outside.column >= 0 &&
            static_cast<std::size_t>(outside.column) <= store.Line(outside.line).size()) {
          ASSERT_EQ(clamped, outside);
        }
        break;
      }
    }
    ASSERT_EQ(LinesOf(store), model) << "step " << step;
    // Worked out afresh from the model, which shows a maximum that was not lowered after the
    // longest line went.
    std::size_t longest = 0;
    for (const std::string& line : model) longest = std::max(longest, line.size());
    ASSERT_EQ(store.MaxLength(), longest) << "step " << step;
    ASSERT_EQ(store.TextBetween({0, 0}, store.End()), Joined(model));
    store.CheckInvariants();
  }
}

// Replacing lines over and over leaves the old texts behind; the store
// gathers its lines again before the waste grows past the text itself.
TEST(LineStore, ReplacedTextsDoNotPileUp) {
  TLineStore store;
  std::string file;
  for (int i = 0; i < 1000; ++i) file += "CLP*" + std::to_string(i) + "*1*150*100~\n";
  store.Assign(std::string(file));
  const std::vector<std::string> lines = LinesOf(store);
  std::mt19937 random(7);
  std::vector<std::string> model = lines;
  // The new texts are 20 to 36 bytes, 28 on average, so the rounds write about 5.6 million bytes,
  // while the 1000 lines never hold more than 36,000.
  for (int round = 0; round < 200'000; ++round) {
    const int at = static_cast<int>(random() % 1000);
    model[static_cast<std::size_t>(at)] = std::string(static_cast<std::size_t>(20 + round % 17), 'x');
    store.Put(at, model[static_cast<std::size_t>(at)]);
    // Checked each round, since waste that peaks and is then gathered would not show at the end.
    // With so little live text the limit stays near 1.1 million bytes, which the rounds would pass
    // if nothing were gathered.
    ASSERT_LE(store.StoredBytes(), 2 * store.LiveBytes() + (std::size_t{1} << 20) + 64) << round;
  }
  // Gathering moves the texts, so each line must still be the one last put there.
  EXPECT_EQ(LinesOf(store), model);
  store.CheckInvariants();
}

}  // namespace
}  // namespace korvel
