// The word key against its byte table in docs/formats/, and its invariants.

#include "cursor/fulltext/text_word_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "testing/format_docs.h"

namespace korvel {
namespace {

struct TRow {
  std::size_t Offset = 0;
  std::size_t Size = 0;
};

// Collects the rows after the marker line, up to the first empty line, keyed by the name in the
// third cell. Rows whose first two cells are not digits, such as a heading, are passed over. A
// document that cannot be opened gives an empty map, which the row count check in the test below
// reports.
std::map<std::string, TRow> ReadTable() {
  const auto path = testing::FormatDocPath("text_word_key.md");
  std::ifstream in(path);
  std::map<std::string, TRow> rows;
  std::string line;
  bool inTable = false;
  const std::regex row(R"(^\|\s*(\d+)\s*\|\s*(\d+)\s*\|\s*`(\w+)`\s*\|)");
  while (std::getline(in, line)) {
    if (line == "<!-- key: text-word -->") {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty()) break;
    std::smatch m;
    if (std::regex_search(line, m, row))
      rows[m[3]] = {std::stoul(m[1].str()), std::stoul(m[2].str())};
  }
  return rows;
}

TEST(TextWordKeyTest, TheByteTableMatchesTheOffsets) {
  const std::map<std::string, TRow> rows = ReadTable();
  using namespace text_word_key_offset;
  const std::map<std::string, TRow> expected = {{"Flag", {kFlag, 1}},
                                                {"FieldNumber", {kFieldNumber, 2}},
                                                {"Word", {kWord, kTextWordAreaSize}},
                                                {"RecordID", {kRecordID, 4}}};
  ASSERT_EQ(rows.size(), expected.size());
  std::size_t at = 0;
  // The map runs in name order, so the spans are sorted by offset before they are walked. Each has
  // to start where the one before it ended: 0 + 1 gives 1, + 2 gives 3, + 61 gives 64, + 4 gives
  // 68, the key length.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& [name, row] : rows) spans.emplace_back(row.Offset, row.Size);
  std::sort(spans.begin(), spans.end());
  for (const auto& [offset, size] : spans) {
    EXPECT_EQ(offset, at) << "gap or overlap";
    at = offset + size;
  }
  EXPECT_EQ(at, kTextWordKeyLength);
  for (const auto& [name, row] : expected) {
    ASSERT_TRUE(rows.count(name)) << name;
    EXPECT_EQ(rows.at(name).Offset, row.Offset) << name;
    EXPECT_EQ(rows.at(name).Size, row.Size) << name;
  }
}

TEST(TextWordKeyTest, KeysAsBuilt) {
  struct Case {
    std::int16_t Field;
    std::string Word;
    std::int32_t RecordID;
    std::vector<std::uint8_t> Head;  // flag and field number
    std::string Stored;
    std::vector<std::uint8_t> Tail;  // the RecordID bytes
  };
  // Field numbers are stored high byte first: 300 is 1 * 256 + 44. So is the RecordID, with its
  // sign bit flipped, so that plain byte order puts negative numbers below positive ones: -1
  // becomes 7F FF FF FF. Words are upper-cased, cut to 60 letters and ended by an embedded zero
  // byte.
  const std::vector<Case> cases = {
      {2, "Cat", 7, {1, 0, 2}, "CAT", {0x80, 0, 0, 7}},
      {0x1234, "x_1", -1, {1, 0x12, 0x34}, "X_1", {0x7F, 0xFF, 0xFF, 0xFF}},
      {300, std::string(70, 'z'), 0x01020304, {1, 1, 44}, std::string(60, 'Z'),
       {0x81, 2, 3, 4}},
      {1, std::string("ab\0cd", 5), 1, {1, 0, 1}, "AB", {0x80, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stored);
    // The 0xEE fill shows up bytes the builder leaves unwritten, including the zeros due after a
    // short word, and the spare byte at 68 shows a write past the end.
    std::vector<std::uint8_t> key(kTextWordKeyLength + 4, 0xEE);
    BuildTextWordKey(0, c.Field, c.Word, c.RecordID, key.data());
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.begin() + 3), c.Head);
    std::vector<std::uint8_t> word(kTextWordAreaSize, 0);
    std::copy(c.Stored.begin(), c.Stored.end(), word.begin());
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin() + 3, key.begin() + 64), word);
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin() + 64, key.begin() + 68), c.Tail);
    EXPECT_EQ(key[68], 0xEE) << "written past the key";
    EXPECT_NO_THROW(CheckTextWordKey(key.data()));
    const TTextWordKeyParts parts = DecodeTextWordKey(key.data());
    EXPECT_EQ(parts.Flag, 1);
    EXPECT_EQ(parts.FieldNumber, c.Field);
    EXPECT_EQ(parts.Word, c.Stored);
    EXPECT_EQ(parts.RecordID, c.RecordID);
  }
}

TEST(TextWordKeyTest, BrokenKeysAreNamed) {
  std::vector<std::uint8_t> good(kTextWordKeyLength, 0);
  BuildTextWordKey(0, 2, "word", 1, good.data());
  struct Case {
    std::size_t Offset;
    std::uint8_t Byte;
    const char* What;
  };
  // Each case spoils one byte of a valid key. The letters of "word" fill bytes 3 to 6, so byte 10
  // lies beyond the ending zero at 7; byte 63 is the last of the word area.
  const std::vector<Case> cases = {
      {0, 0, "invariant 1"},
      {0, 2, "invariant 1"},
      {3, 0, "invariant 2"},        // no word
      {63, 'X', "invariant 2"},     // no terminating zero
      {10, 'X', "invariant 2"},     // bytes after the word's end
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key = good;
    key[c.Offset] = c.Byte;
    try {
      CheckTextWordKey(key.data());
      ADD_FAILURE() << "offset " << c.Offset << " not caught";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.What), std::string::npos) << e.what();
    }
  }
  // A 60-letter word fills the area but its terminator.
  std::vector<std::uint8_t> full(kTextWordKeyLength, 0);
  BuildTextWordKey(0, 2, std::string(60, 'a'), 1, full.data());
  EXPECT_NO_THROW(CheckTextWordKey(full.data()));
  // The sixty letters take bytes 3 to 62, so this overwrites the only zero left in the area.
  full[63] = 'A';
  EXPECT_THROW(CheckTextWordKey(full.data()), std::logic_error);
}

}  // namespace
}  // namespace korvel
