#include "cursor/textparams/cursor_text_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel {
namespace {

std::vector<std::string> Words(const TCursorTextParams& params) {
  return params.Params().StopWords;
}

// What the user sets is held as the table would take it (empty words out,
// long words cut), counts as loaded and changed; a write clears the change
// only; a new open forgets both marks and keeps the values until a load;
// closing clears everything.
TEST(CursorTextParamsTest, SetWriteOpenAndCloseMoveTheMarksAsTheCursorNeedsThem) {
  TCursorTextParams params;
  EXPECT_FALSE(params.Loaded());
  EXPECT_FALSE(params.Changed());

  TLocaleStringList given;
  given.Add("the");
  given.Add("");
  given.Add(std::string(300, 'x'));
  TTextCharSet space{};
  space[0] = 0x01;
  TTextCharSet include{};
  include[31] = 0x80;
  params.Set(&given, space, include, 0);
  params.CheckInvariants();
  EXPECT_TRUE(params.Loaded());
  EXPECT_TRUE(params.Changed());
  const std::vector<std::string> words = Words(params);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_NE(std::find(words.begin(), words.end(), "the"), words.end());
  EXPECT_NE(std::find(words.begin(), words.end(), std::string(kMaxStopWordLength, 'x')),
            words.end());
  EXPECT_EQ(params.SpaceChars(), space);
  EXPECT_EQ(params.IncludeChars(), include);

  params.MarkWritten();
  EXPECT_FALSE(params.Changed());
  EXPECT_TRUE(params.Loaded());

  params.Forget();
  EXPECT_FALSE(params.Loaded());
  EXPECT_EQ(Words(params).size(), 2u);

  params.Clear();
  EXPECT_TRUE(Words(params).empty());
  EXPECT_EQ(params.SpaceChars(), TTextCharSet{});
  EXPECT_EQ(params.IncludeChars(), TTextCharSet{});

  // Null stop words: none.
  params.Set(nullptr, space, include, 0);
  EXPECT_TRUE(Words(params).empty());
}

// What the table's chain holds comes back unchanged through Params (the
// copy the chain writes), and taking it marks nothing; replacing it for a
// new table marks it to be written.
TEST(CursorTextParamsTest, ParametersTakenFromTheTableComeBackAsTheyWere) {
  TTextIndexParams stored = TTextIndexParams::Defaults();
  TCursorTextParams params;
  params.Take(stored, 0);
  EXPECT_FALSE(params.Changed());
  EXPECT_FALSE(params.Loaded());
  TTextIndexParams back = params.Params();
  std::sort(back.StopWords.begin(), back.StopWords.end());
  std::sort(stored.StopWords.begin(), stored.StopWords.end());
  EXPECT_EQ(back, stored);
  params.CheckInvariants();

  TTextIndexParams other;
  other.StopWords = {"alpha"};
  params.Replace(other);
  EXPECT_TRUE(params.Changed());
  EXPECT_EQ(Words(params), std::vector<std::string>{"alpha"});
}

}  // namespace
}  // namespace korvel
