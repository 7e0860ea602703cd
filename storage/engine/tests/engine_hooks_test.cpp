/*
 * Exercises the hooks of TDataEngine with GoogleTest, in many tests first with no handler set and
 * then with one installed. A setter installs a handler, the matching engine call fires it, and
 * what it saw or changed is checked through captured locals or output arguments. Tests that need
 * an engine build their own, so no handler carries over; within a test, later steps rely on
 * handlers, counters and modes left by earlier ones. Failing handlers are treated by kind: cipher
 * and trigger failures reach the caller, compression failures become engine errors, and failures
 * in the two text filters are swallowed.
 */
#include "storage/engine/engine_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/compression.h"
#include "foundation/locale_collation.h"
#include "foundation/md5.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

// The fixed seed makes the generator repeat the same bytes on each run, so a failing case can be
// reproduced. The cast keeps the low 8 bits of each 32-bit draw.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Turns the password into a key by taking its MD5 digest. The round-trip test repeats the same
// derivation for its reference cipher, so the two must change together. The caller owns the
// returned context.
std::unique_ptr<TCipherContext> Keyed(TDataEngine& engine, std::string_view password) {
  const TDigest key = MD5String(password);
  return engine.InitCrypto(key);
}

// ---------------------------------------------------------------------------
// Cipher

TEST(CipherHooks, BuiltInCipherRoundTripsAndLeavesTheTailPlain) {
  TDataEngine engine;
  auto context = Keyed(engine, "secret");
  // The lengths cover no data, less than one block (1, 7), exact multiples of 8 (8, 16, 4096) and
  // whole blocks with a tail (13, 20, 4099).
  for (std::size_t length : {0u, 1u, 7u, 8u, 13u, 16u, 20u, 4096u, 4099u}) {
    const std::vector<std::uint8_t> plain = RandomBytes(length, static_cast<unsigned>(length));
    std::vector<std::uint8_t> data = plain;
    engine.EncryptBuffer(*context, data.data(), data.size());
    // Integer division rounds down to whole 8-byte blocks: 13 / 8 * 8 = 8, which leaves a 5-byte
    // tail, and 7 gives 0, so that buffer is all tail.
    const std::size_t whole = length / 8 * 8;
    // The tail stays as it was; the whole blocks change.
    EXPECT_TRUE(std::equal(data.begin() + whole, data.end(), plain.begin() + whole)) << length;
    // With no whole block nothing is encrypted, so data still equals plain and the inequality
    // would fail for lengths 0, 1 and 7.
    if (whole > 0) {
      EXPECT_NE(data, plain) << length;
    }
    // The same buffer form as the foundation's helper.
    TBlowfishContext reference;
    // The key must come from the same password as the engine's context above, or the two outputs
    // could not match.
    const TDigest key = MD5String("secret");
    BlowfishInit(reference, key.data(), key.size());
    std::vector<std::uint8_t> expected = plain;
    BlowfishEncryptBuffer(reference, expected.data(), expected.size());
    EXPECT_EQ(data, expected) << length;

    // Decryption reuses the context that has just encrypted, so this also depends on the chain
    // being back at its start between the two calls.
    engine.DecryptBuffer(*context, data.data(), data.size());
    EXPECT_EQ(data, plain) << length;
  }
}

// Two equal buffers are encrypted one after the other under a single context. If chaining state
// survived the first call, the second result would differ from the first.
TEST(CipherHooks, EachBufferStartsAFreshChain) {
  TDataEngine engine;
  auto context = Keyed(engine, "k");
  std::vector<std::uint8_t> a(16, 0x41), b(16, 0x41);
  engine.EncryptBuffer(*context, a.data(), a.size());
  engine.EncryptBuffer(*context, b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST(CipherHooks, HandlersReplaceTheBuiltInCipher) {
  TDataEngine engine;
  // XOR with a fixed byte undoes itself, so one block handler can serve both directions. The
  // context also counts resets, which is how the test sees when the engine calls the reset
  // handler.
  struct XorContext : TCipherContext {
    std::uint8_t key = 0;
    int resets = 0;
  };
  engine.SetOnCryptoInit([](std::span<const std::uint8_t> key) {
    auto c = std::make_unique<XorContext>();
    // An empty key has no first byte to read, so it falls back to 0, which makes the XOR leave
    // blocks unchanged.
    c->key = key.empty() ? 0 : key[0];
    return c;
  });
  auto xorBlock = [](TCipherContext& c, std::uint8_t* block) {
    // The handler gets exactly one 8-byte block and changes it in place. The static_cast relies on
    // the context having been made by the init handler above.
    for (int i = 0; i < 8; ++i) block[i] ^= static_cast<XorContext&>(c).key;
  };
  engine.SetOnEncryptBlock(xorBlock);
  engine.SetOnDecryptBlock(xorBlock);
  engine.SetOnCryptoReset([](TCipherContext& c) { ++static_cast<XorContext&>(c).resets; });
  const std::uint8_t key[] = {0x0F};
  auto context = engine.InitCrypto(key);
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  engine.EncryptBuffer(*context, data.data(), data.size());
  // With key 15 the first block becomes 1^15=14, 2^15=13, down to 8^15=7. The last two bytes, 9
  // and 10, are the tail and never reach the block handler.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{14, 13, 12, 11, 10, 9, 8, 7, 9, 10}));
  EXPECT_EQ(static_cast<XorContext&>(*context).resets, 1);

  // A failing block still resets the chain, and the failure comes through.
  engine.SetOnEncryptBlock([](TCipherContext&, std::uint8_t*) { throw std::runtime_error("x"); });
  // The buffer holds 10 bytes, so there is one whole block and the throwing handler does run. The
  // reset count then moves from 1 to 2.
  EXPECT_THROW(engine.EncryptBuffer(*context, data.data(), data.size()), std::runtime_error);
  EXPECT_EQ(static_cast<XorContext&>(*context).resets, 2);
  engine.DecryptBuffer(*context, data.data(), 7);  // no whole block, still a reset
  EXPECT_EQ(static_cast<XorContext&>(*context).resets, 3);

  // Removing the handlers brings the built-in cipher back.
  engine.SetOnCryptoInit(nullptr);
  engine.SetOnEncryptBlock(nullptr);
  engine.SetOnDecryptBlock(nullptr);
  engine.SetOnCryptoReset(nullptr);
  // The temporary context lives until the end of the full expression, so the raw pointer is still
  // valid while it is compared with nullptr.
  EXPECT_NE(dynamic_cast<TBlowfishCipherContext*>(engine.InitCrypto(key).get()), nullptr);
  // A foreign context never reaches the built-in cipher as if it were one.
  EXPECT_THROW(engine.EncryptBuffer(*context, data.data(), 8), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Compression

TEST(CompressionHooks, RoundTripsAtEveryLevel) {
  TDataEngine engine;
  // The input joins 3000 random bytes, which hardly compress, to a run of 5000 equal ones, which
  // compress very well, so each level meets both extremes in one 8000-byte buffer.
  std::vector<std::uint8_t> input = RandomBytes(3000, 7);
  input.insert(input.end(), 5000, 'z');
  for (int level = 0; level <= 9; ++level) {
    const auto packed = engine.CompressBuffer(input, level);
    EXPECT_EQ(engine.DecompressBuffer(packed, input.size()), input) << level;
  }
  // Empty input must survive the trip too, even with an output limit of 0.
  EXPECT_TRUE(engine.DecompressBuffer(engine.CompressBuffer({}, 6), 0).empty());
}

// Runs the action and checks the code, the exact message and the empty table name of the error it
// throws. An exception of another type is not caught here; it escapes to GoogleTest, which fails
// the test.
void ExpectEngineError(const std::function<void()>& action, ErrorCode code, const char* text) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_STREQ(e.what(), text);
    EXPECT_TRUE(e.ErrorTableName().empty());
  }
}

TEST(CompressionHooks, FailuresBecomeEngineErrors) {
  TDataEngine engine;
  const std::vector<std::uint8_t> input(10000, 'a');
  auto packed = engine.CompressBuffer(input, 6);

  // Corrupt, truncated, garbage, larger than accepted.
  auto corrupt = packed;
  // XOR with a non-zero constant is sure to change the byte, whereas storing a fixed value might
  // happen to match what was there. One change hits the middle of the data and one lies near its
  // start.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[2] ^= 0x55;
  const char* uncompressText = "KORVEL Engine Error # 15002 Error uncompressing data";
  ExpectEngineError([&] { engine.DecompressBuffer(corrupt, input.size()); }, KORVEL_UNCOMPRESS,
                    uncompressText);
  ExpectEngineError(
      [&] { engine.DecompressBuffer(std::span(packed).first(packed.size() / 2), input.size()); },
      KORVEL_UNCOMPRESS, uncompressText);
  ExpectEngineError([&] { engine.DecompressBuffer(RandomBytes(100, 3), 1 << 20); },
                    KORVEL_UNCOMPRESS, uncompressText);
  // The data itself is intact here; only the limit is wrong, 9999 accepted bytes for 10000 bytes
  // of output. Going over the limit is reported with the same error as corrupt data.
  ExpectEngineError([&] { engine.DecompressBuffer(packed, input.size() - 1); }, KORVEL_UNCOMPRESS,
                    uncompressText);
  // Level 10 is just past the 0 to 9 range that the round-trip test accepts.
  ExpectEngineError([&] { engine.CompressBuffer(input, 10); }, KORVEL_COMPRESS,
                    "KORVEL Engine Error # 15001 Error compressing data");

  // Handlers: their output is used; their failures are the engine's errors;
  // a handler's result is bounded like the built-in one's.
  engine.SetOnCompress([](std::span<const std::uint8_t> in, int) {
    // Reversing the bytes is its own inverse and is easy to tell from real compression, so the
    // results below prove that the handlers ran in place of the built-in code.
    return std::vector<std::uint8_t>(in.rbegin(), in.rend());
  });
  engine.SetOnDecompress([](std::span<const std::uint8_t> in) {
    return std::vector<std::uint8_t>(in.rbegin(), in.rend());
  });
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(engine.CompressBuffer(abc, 1), (std::vector<std::uint8_t>{'c', 'b', 'a'}));
  EXPECT_EQ(engine.DecompressBuffer(std::vector<std::uint8_t>{'c', 'b', 'a'}, 3), abc);
  // The handler returns 3 bytes against a limit of 2. It is not told the limit, so the engine has
  // to check the result itself.
  ExpectEngineError([&] { engine.DecompressBuffer(abc, 2); }, KORVEL_UNCOMPRESS, uncompressText);
  engine.SetOnCompress([](std::span<const std::uint8_t>, int) -> std::vector<std::uint8_t> {
    // Throwing an int shows that the engine must catch more than std::exception to turn a
    // handler's failure into its own error.
    throw 17;  // not even an exception class
  });
  ExpectEngineError([&] { engine.CompressBuffer(abc, 1); }, KORVEL_COMPRESS,
                    "KORVEL Engine Error # 15001 Error compressing data");
}

TEST(CompressionHooks, RandomCorruptionNeverCrashes) {
  TDataEngine engine;
  std::vector<std::uint8_t> input = RandomBytes(2000, 11);
  input.insert(input.end(), 2000, ' ');
  const auto packed = engine.CompressBuffer(input, 9);
  std::mt19937 random(99);
  for (int round = 0; round < 500; ++round) {
    auto broken = packed;
    // The remainder is 0 to 3, so each round makes 1 to 4 writes.
    const int flips = 1 + static_cast<int>(random() % 4);
    // A write may hit a position twice or store the value already there, so a round can leave the
    // data intact. That is one reason why successful decompression is accepted below.
    for (int f = 0; f < flips; ++f) broken[random() % broken.size()] = static_cast<std::uint8_t>(random());
    try {
      const auto out = engine.DecompressBuffer(broken, input.size());
      // Only the size is checked, not the content, because damaged input may still decode to
      // something. The two permitted outcomes are output within the limit and an uncompress error.
      EXPECT_LE(out.size(), input.size());
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KORVEL_UNCOMPRESS);
    }
  }
}

// ---------------------------------------------------------------------------
// Full text

struct Word {
  std::string text;
  // Holds the zero-based offset of the word's first occurrence when Split is called with count
  // false, and the number of occurrences when count is true.
  std::uint32_t number;
  // Compares the text byte for byte, so an expected "Red" does not match "red" even though the
  // splitter merges the two. This pins down which spelling the list keeps.
  bool operator==(const Word&) const = default;
};

// Runs the splitter with the default character sets on a fresh list, then copies each word and its
// number into plain values that can be compared. The table and field names are fixed to "T" and
// "F", which the token filter test checks in its handler.
std::vector<Word> Split(TDataEngine& engine, std::string_view text, bool wildcard, bool count) {
  TLocaleStringList words;
  engine.SplitTextWords("T", "F", wildcard, count, DefaultIncludeChars(), DefaultSpaceChars(), words,
                        text);
  std::vector<Word> out;
  for (int i = 0; i < words.Count(); ++i) out.push_back({words[i], TextWordNumber(words, i)});
  return out;
}

// GoogleTest picks this up through argument-dependent lookup to print mismatches readably, such as
// the@2, so it has to stay in the same namespace as Word.
std::ostream& operator<<(std::ostream& os, const Word& w) {
  return os << w.text << "@" << w.number;
}

TEST(WordSplitter, TableOfTexts) {
  // The cases below fill these fields by position, so their order must not change without changing
  // the whole table.
  struct Case {
    std::string text;
    bool wildcard;
    bool count;
    std::vector<Word> words;  // in list order (sorted, case-insensitive)
  };
  // Ten characters longer than the 60 a word keeps. The offset of the following word still counts
  // the full source text: 70 letters and one space put "x" at 71.
  const std::string seventy(70, 'w');
  // Offsets count bytes from 0 and point at the first character kept: in "  'quoted'  " two spaces
  // and the apostrophe come first, giving 3. A hex escape swallows any hex digits after it, so the
  // characters next to \xE9 and \xFF must not be hex digits. The text with code 0 needs its
  // explicit length, since a plain literal would end at that byte.
  const Case cases[] = {
      {"Hello, World", false, false, {{"Hello", 0}, {"World", 7}}},
      {"one one one", false, true, {{"one", 3}}},
      {"Red red RED", false, true, {{"Red", 3}}},
      {"b a b", false, false, {{"a", 2}, {"b", 0}}},  // the first occurrence keeps its place
      {"gre* land", true, false, {{"gre*", 0}, {"land", 5}}},
      {"gre* land", false, false, {{"gre", 0}, {"land", 5}}},
      {"dont don't", false, true, {{"dont", 2}}},  // the apostrophe is skipped inside the word
      {"  'quoted'  ", false, false, {{"quoted", 3}}},
      {seventy + " x", false, false, {{std::string(60, 'w'), 0}, {"x", 71}}},
      {"a\tb\nc/d\\e`f:g>h", false, false,
       {{"a", 0}, {"b", 2}, {"c", 4}, {"d", 6}, {"e", 8}, {"f", 10}, {"g", 12}, {"h", 14}}},
      {"caf\xE9 \xFF\xFFx", false, false, {{"caf\xE9", 0}, {"x", 7}}},  // 255 is no word char
      {std::string("a\0b", 3), false, false, {{"ab", 0}}},  // code 0 is in neither set
      {"", false, false, {}},
      {" ,;: ", false, true, {}},
      {"the cat sat on the mat", false, true,
       {{"cat", 1}, {"mat", 1}, {"on", 1}, {"sat", 1}, {"the", 2}}},  // no stop words here
  };
  TDataEngine engine;
  for (const auto& c : cases) {
    EXPECT_EQ(Split(engine, c.text, c.wildcard, c.count), c.words) << "'" << c.text << "'";
  }
}

TEST(WordSplitter, CountsStopAt65535) {
  TDataEngine engine;
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "ab ";
  // The count stays at its 16-bit maximum. Had it wrapped instead, 70000 occurrences would show as
  // 70000 - 65536 = 4464.
  EXPECT_EQ(Split(engine, text, false, true), (std::vector<Word>{{"ab", 65535}}));
}

TEST(WordSplitter, TokenFilterDropsStopWords) {
  TDataEngine engine;
  TLocaleStringList stopWords;
  TTextCharSet space{}, include{};
  TDataEngine::GetDefaultTextIndexParams(stopWords, space, include);
  // The filter below depends on this list, so the test stops here if it has the wrong size.
  ASSERT_EQ(stopWords.Count(), 22);
  EXPECT_EQ(space, DefaultSpaceChars());
  EXPECT_EQ(include, DefaultIncludeChars());
  std::vector<std::string> seen;
  engine.SetOnTextIndexTokenFilter([&](const std::string& table, const std::string& field,
                                       const std::string& token, bool& includeWord) {
    EXPECT_EQ(table, "T");
    EXPECT_EQ(field, "F");
    seen.push_back(token);
    int index = 0;
    // The stop words are stored in upper case, yet "The" and "on" must be found, so this relies on
    // the list's lookup ignoring case. The index is only needed as an output argument.
    includeWord = !stopWords.Find(token, index);
  });
  // The dropped words still take up room in the text, so the offsets are those of the original:
  // "Cat" at 4, "sat" at 8, "mat" at 19.
  EXPECT_EQ(Split(engine, "The Cat sat on the mat", false, false),
            (std::vector<Word>{{"Cat", 4}, {"mat", 19}, {"sat", 8}}));
  // The filter is asked about every occurrence, including both "The" and "the", and not once per
  // distinct word.
  EXPECT_EQ(seen.size(), 6u);

  // A failing token filter lets the word in.
  engine.SetOnTextIndexTokenFilter(
      [](const std::string&, const std::string&, const std::string&, bool&) {
        throw std::runtime_error("no");
      });
  EXPECT_EQ(Split(engine, "the", false, false), (std::vector<Word>{{"the", 0}}));
}

TEST(WordSplitter, DefaultSets) {
  const TTextCharSet space = DefaultSpaceChars();
  const TTextCharSet include = DefaultIncludeChars();
  // Walks all 256 codes, so a character wrongly added to a set is noticed as well as one missing.
  // Some codes, such as 0, 39 (the apostrophe) and 255, belong to neither set; the splitter skips
  // them without ending the word.
  for (int c = 0; c < 256; ++c) {
    const bool isSpace = (c >= 1 && c <= 32) || (c >= 42 && c <= 47) || (c >= 58 && c <= 62) ||
                         c == 92 || c == 96;
    const bool isInclude = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
    EXPECT_EQ(CharInSet(space, static_cast<std::uint8_t>(c)), isSpace) << c;
    EXPECT_EQ(CharInSet(include, static_cast<std::uint8_t>(c)), isInclude) << c;
  }
  const std::vector<std::string> expected = {"A",  "AN",   "AND", "BE",   "FOR", "HOW",  "IN",   "IS",
                                             "IT", "OF",   "ON",  "OR",   "THAT", "THE", "THIS", "TO",
                                             "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  // Compares the order as well as the words.
  EXPECT_EQ(DefaultStopWords(), expected);
}

TEST(TextFilter, ReturnsAnOwnedTextOnEveryPath) {
  TDataEngine engine;
  EXPECT_EQ(engine.FilterIndexText("T", "F", "plain"), "plain");
  engine.SetOnTextIndexFilter(
      [](const std::string& table, const std::string& field, std::string& text) {
        // The text argument is both input and output. The right side is built in full before the
        // assignment, so "ab" gives "T.F:" followed by "abab".
        text = table + "." + field + ":" + text + text;
      });
  EXPECT_EQ(engine.FilterIndexText("T", "F", "ab"), "T.F:abab");
  const std::string longName(300, 'n');
  engine.SetOnTextIndexFilter([](const std::string& table, const std::string&, std::string& text) {
    text = std::to_string(table.size());
  });
  // The 300-character table name reaches the handler cut to 255 characters; the handler reports
  // the length it saw through the text.
  EXPECT_EQ(engine.FilterIndexText(longName, "F", "x"), "255");
  engine.SetOnTextIndexFilter([](const std::string&, const std::string&, std::string& text) {
    // Changes the text before throwing, to prove that a failed filter's partial work is thrown
    // away and the original text is returned.
    text = "half-changed";
    throw std::runtime_error("fail");
  });
  EXPECT_EQ(engine.FilterIndexText("T", "F", "original"), "original");
}

TEST(TableVersions, TextsAndValidity) {
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (std::uint8_t v = 0; v < 7; ++v) {
    EXPECT_TRUE(TDataEngine::IsValidTableVersion(v));
    EXPECT_EQ(TDataEngine::GetTableVersionText(v), texts[v]);
  }
  // 7 is the first number past the valid range 0 to 6, and 255 is the largest the parameter can
  // hold. Unknown versions give an empty text, not an error.
  for (int v : {7, 8, 255}) {
    EXPECT_FALSE(TDataEngine::IsValidTableVersion(static_cast<std::uint8_t>(v)));
    EXPECT_EQ(TDataEngine::GetTableVersionText(static_cast<std::uint8_t>(v)), "");
  }
}

// ---------------------------------------------------------------------------
// Custom functions

TCustomFunctionEntry Function(std::string name, int params = 1) {
  // Builds an entry with the given number of identical parameters, so that tests can probe the
  // limits on names and parameter counts without spelling out the rest.
  TCustomFunctionEntry entry;
  entry.Name = std::move(name);
  entry.ResultType = 6;
  entry.Params.assign(static_cast<std::size_t>(params), TCustomFunctionParam{1, 0});
  return entry;
}

TEST(CustomFunctions, LoadedAtStartFoundByNameFreedAtStop) {
  TDataEngine engine;
  // The handler is only stored here; StartEngine runs it to fill the table, so it has to be set
  // before the start.
  engine.SetLoadFunctionsHandler([](TCustomFunctionTable& table) {
    table.Add(Function("Double"));
    table.Add(Function("Concat3", 3));
  });
  engine.StartEngine("korvel.lck");
  ASSERT_EQ(engine.CustomFunctions().Count(), 2u);
  // Lookup ignores case but the entry keeps the spelling it was added with. The table owns the
  // entry and StopEngine empties the table, so the pointer must not be used after the stop.
  const TCustomFunctionEntry* found = engine.FindCustomFunction("DOUBLE");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name, "Double");
  EXPECT_EQ(engine.FindCustomFunction("concat3")->Params.size(), 3u);
  // One letter short and one letter long: the whole name has to match, not just a prefix.
  EXPECT_EQ(engine.FindCustomFunction("Doubl"), nullptr);
  EXPECT_EQ(engine.FindCustomFunction("Doubles"), nullptr);

  // Starts with leftover bytes to show that DoCustomFunction clears the result before it looks for
  // a handler.
  std::vector<std::uint8_t> result = {1, 2, 3};
  TCustomFunctionCall call;
  call.FunctionName = "DOUBLE";
  call.Entry = found;
  engine.DoCustomFunction(call, result);
  EXPECT_TRUE(result.empty());  // no handler: NULL
  engine.SetOnCustomFunction([](const TCustomFunctionCall& c, std::vector<std::uint8_t>& r) {
    EXPECT_TRUE(r.empty());
    r.assign(c.FunctionName.begin(), c.FunctionName.end());
  });
  result = {9};
  engine.DoCustomFunction(call, result);
  // The handler sees the name as the caller wrote it, not the "Double" stored in the table.
  EXPECT_EQ(std::string(result.begin(), result.end()), "DOUBLE");

  engine.StopEngine();
  EXPECT_EQ(engine.CustomFunctions().Count(), 0u);
  EXPECT_EQ(engine.FindCustomFunction("Double"), nullptr);
}

TEST(CustomFunctions, TheTableRefusesWhatItCannotHold) {
  TDataEngine engine;
  int added = 0;
  engine.SetLoadFunctionsHandler([&](TCustomFunctionTable& table) {
    for (int i = 0; i < 1024; ++i) {
      table.Add(Function("F" + std::to_string(i)));
      // Reached only when Add returns normally, so it counts accepted functions. F0 to F1022 go
      // in, and the attempt to add F1023 throws out of the handler.
      ++added;
    }
  });
  try {
    engine.StartEngine("korvel.lck");
    FAIL() << "a 1024th function was taken";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVEL_SQLEXEC);
    EXPECT_NE(std::string(e.what()).find("1023"), std::string::npos) << e.what();
  }
  EXPECT_EQ(added, 1023);
  // A load that fails halfway leaves nothing behind: the engine is not active and the 1023
  // functions already taken are gone again.
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(engine.CustomFunctions().Count(), 0u);

  TCustomFunctionTable table(engine);
  // The refusal shows as much of the name as a name may hold.
  const std::string tooLong = std::string(60, 'n') + std::string(69, 'm');
  try {
    table.Add(Function(tooLong));
    ADD_FAILURE() << "a 129-character name was taken";
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "The custom function name '" + std::string(60, 'n') +
                                    "...' is longer than 128 characters");
  }
  EXPECT_THROW(table.Add(Function("many", 65)), EKORVELEngineError);
  // Exactly at both limits, a 128-character name and 64 parameters, is accepted. The count of 1
  // also shows that the two refused entries left nothing in the table.
  table.Add(Function(std::string(128, 'n'), 64));
  EXPECT_EQ(table.Count(), 1u);
}

// ---------------------------------------------------------------------------
// Triggers and record errors

TEST(TriggerHooks, TriggerModeHeldForTheCallAndRestored) {
  TDataEngine engine;
  TDataSessionBase session(engine);
  std::uint8_t record[8] = {};
  // Filled by position. The record buffer is what the handler reaches as NewRecord, so its write
  // shows up here with no copying back.
  TTriggerCall call{TTriggerKind::tkBeforeInsert, session, 5, nullptr, record, nullptr, nullptr};

  engine.DoTrigger(call);  // no handler: nothing
  EXPECT_FALSE(session.TriggerMode());

  std::vector<bool> modes;
  engine.SetTriggerHandler([&](const TTriggerCall& c) {
    modes.push_back(c.Session.TriggerMode());
    c.NewRecord[0] = 42;
  });
  engine.DoTrigger(call);
  EXPECT_EQ(record[0], 42);
  EXPECT_FALSE(session.TriggerMode());

  // Already in trigger mode (a trigger inside a trigger): left on.
  session.SetTriggerMode(true);
  engine.DoTrigger(call);
  EXPECT_TRUE(session.TriggerMode());
  session.SetTriggerMode(false);

  engine.SetTriggerHandler([&](const TTriggerCall&) { throw std::runtime_error("veto"); });
  // Unlike a text filter, a trigger can stop the operation by throwing: the exception passes
  // through unchanged, and the mode is still restored on the way out.
  EXPECT_THROW(engine.DoTrigger(call), std::runtime_error);
  EXPECT_FALSE(session.TriggerMode());
  // Two entries, from the plain call and the nested one. The first call had no handler, and the
  // throwing handler records nothing.
  EXPECT_EQ(modes, (std::vector<bool>{true, true}));
}

TEST(TriggerHooks, RecordErrorChoosesTheAction) {
  TDataEngine engine;
  TDataSessionBase session(engine);
  // The error travels as an exception pointer, so the handler can ask for its code without
  // catching it.
  TRecordErrorCall call{TRecordErrorKind::rkUpdate, session,
                        std::make_exception_ptr(EKORVELEngineError(KORVEL_KEYVIOL, {})), 3,
                        nullptr, nullptr, nullptr};
  // The action is both input and output: the caller sets the default, and with no handler it comes
  // back unchanged.
  TDataAction action = TDataAction::daFail;
  engine.DoRecordError(call, action);
  EXPECT_EQ(action, TDataAction::daFail);
  engine.SetRecordErrorHandler([](const TRecordErrorCall& c, TDataAction& a) {
    EXPECT_TRUE(c.Session.TriggerMode());
    a = GetExceptionErrorCode(c.Error) == KORVEL_KEYVIOL ? TDataAction::daRetry
                                                         : TDataAction::daAbort;
  });
  engine.DoRecordError(call, action);
  EXPECT_EQ(action, TDataAction::daRetry);
  EXPECT_FALSE(session.TriggerMode());
}

// ---------------------------------------------------------------------------
// Server events

TEST(ServerHooks, OnlyAServerEngineCallsThem) {
  // The same handlers are installed on both kinds of engine, so the flag alone decides whether
  // they run.
  for (bool server : {false, true}) {
    TDataEngine engine;
    engine.SetServerEngine(server);
    int calls = 0;
    engine.SetServerStartHandler([&] { ++calls; });
    engine.SetServerStopHandler([&] { ++calls; });
    engine.SetServerLogCountHandler([&](std::int32_t& n) { n = 12; });
    engine.SetServerConnectHandler([&](bool encrypted, const std::string& address,
                                       TServerUserData& data) {
      // The session data is a type-erased shared pointer. Whoever reads it has to cast back to the
      // type stored here, std::string, as the check below does. The sign at the end records the
      // encrypted flag.
      data = std::make_shared<std::string>(address + (encrypted ? "+" : "-"));
    });
    engine.SetServerLogoutHandler([&](TServerUserData& data) { data.reset(); });
    engine.SetServerScheduledEventHandler([&](const std::string&, bool& done) { done = true; });
    engine.DoServerStart();
    engine.DoServerStop();
    EXPECT_EQ(calls, server ? 2 : 0);
    EXPECT_EQ(engine.DoServerLogCount(), server ? 12 : 0);
    TServerUserData data = engine.DoServerConnect(true, "10.1.1.1");
    EXPECT_EQ(data != nullptr, server);
    if (data) {
      EXPECT_EQ(*std::static_pointer_cast<std::string>(data), "10.1.1.1+");
    }
    engine.DoServerLogout(data);
    // Holds in both passes for different reasons: on a server the logout handler resets the data,
    // and otherwise connect never created any.
    EXPECT_EQ(data, nullptr);
    bool completed = false;
    engine.DoServerScheduledEvent("nightly", completed);
    EXPECT_EQ(completed, server);
  }
}

TEST(ServerHooks, LogRecordsAndProcedures) {
  TDataEngine engine;
  engine.SetServerEngine(true);

  TServerLogRecord record;
  // Filled with a non-zero pattern so that the clearing done by the engine can be seen; an already
  // empty record would prove nothing.
  record.fill(0xAB);
  engine.DoServerLogRecord(1, record);  // no handler: cleared
  EXPECT_EQ(record, TServerLogRecord{});
  engine.SetServerLogRecordHandler([](std::int32_t n, TServerLogRecord& r) {
    EXPECT_EQ(r, TServerLogRecord{});
    r[0] = static_cast<std::uint8_t>(n);
  });
  record.fill(0xAB);
  engine.DoServerLogRecord(7, record);
  EXPECT_EQ(record[0], 7);
  // The handler wrote byte 0 only, so a zero here shows the rest was cleared before the call.
  EXPECT_EQ(record[1], 0);

  TServerLogRecord event{};
  event[415] = 9;
  const TServerLogRecord* handed = nullptr;
  engine.SetServerLogEventHandler([&](const TServerLogRecord& r) {
    // The address is kept only for comparison. The copy belongs to the call, so it must not be
    // read through this pointer afterwards.
    handed = &r;
    EXPECT_EQ(r[415], 9);
  });
  engine.DoServerLogEvent(event);
  EXPECT_NE(handed, &event);  // the handler gets a copy

  bool completed = true;
  engine.DoServerScheduledEvent("x", completed);  // no handler: the caller's value stays
  EXPECT_TRUE(completed);

  TDataSessionBase session(engine);
  // Switched on beforehand to set procedures apart from triggers: DoTrigger would restore this
  // value, whereas DoServerProcedure leaves the mode off.
  session.SetTriggerMode(true);
  TProcedureResult result;
  // Stale values, which the engine has to clear before the handler sees the result.
  result.FieldCount = 3;
  result.Values = {1, 2};
  engine.SetServerProcedureHandler([](TDataSessionBase& s, const std::string& name,
                                      std::span<const std::uint8_t> params, TProcedureResult& r) {
    EXPECT_TRUE(s.TriggerMode());
    EXPECT_EQ(name, "Sum");
    EXPECT_EQ(r.FieldCount, 0);
    EXPECT_TRUE(r.Values.empty());
    r.FieldCount = 1;
    r.Values.assign(params.begin(), params.end());
  });
  const std::uint8_t params[] = {4, 5};
  engine.DoServerProcedure(session, "Sum", params, result);
  EXPECT_EQ(result.FieldCount, 1);
  EXPECT_EQ(result.Values, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(session.TriggerMode());  // always set back after a procedure
}

}  // namespace
}  // namespace korvel
