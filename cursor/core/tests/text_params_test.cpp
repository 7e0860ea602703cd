/*
 * Checks how the parameters of a text index (stop words, space characters and include characters)
 * are stored as a chain of index pages and read back. The first tests run the chain over pages
 * held in memory, where layout, page reuse and damage can be examined directly; the later ones go
 * through a cursor and a real table file. Setting parameters on a cursor only changes its memory,
 * and closing it writes them, so the tests close and reopen before they judge what was stored.
 * Damage has to surface as KORVEL_INDEXCORRUPT in both settings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/core/text_params_chain.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"

namespace korvel {
namespace {

using testing::CodeOf;

// An index file's pages in memory: the reference the chain is tested on.
class MemoryPages final : public ITextParamsPages {
 public:
  struct Page {
    std::uint8_t type = 0;
    std::int32_t next = 0;
    std::vector<std::uint8_t> payload;
  };

  explicit MemoryPages(std::int32_t payload) : payloadSize_(payload) {}

  std::int32_t Payload() const override { return payloadSize_; }
  std::int32_t PageCount() const override { return static_cast<std::int32_t>(pages_.size()); }
  std::int32_t HeadPage() const override { return head_; }
  void SetHeadPage(std::int32_t page) override { head_ = page; }
  void ReadPage(std::int32_t number, std::uint8_t& type, std::int32_t& next,
                std::vector<std::uint8_t>& payload) override {
    // Page numbers start at 1, and 0 ends a chain, so page 1 sits at index 0. For 0, a negative
    // number or one past the end, at() throws std::out_of_range. That is not the engine error the
    // corruption test expects, so the chain has to check a number before it asks for the page.
    const Page& page = pages_.at(static_cast<std::size_t>(number - 1));
    ++reads;
    type = page.type;
    next = page.next;
    payload = page.payload;
  }
  void WritePage(std::int32_t number, std::uint8_t type, std::int32_t next,
                 const std::vector<std::uint8_t>& payload) override {
    // A page is written whole: the caller has to pad a short payload up to the page's size.
    ASSERT_EQ(payload.size(), static_cast<std::size_t>(payloadSize_));
    ASSERT_EQ(free_.count(number), 0u) << "a free page written";
    pages_.at(static_cast<std::size_t>(number - 1)) = {type, next, payload};
  }
  std::int32_t AllocPage() override {
    // Takes the lowest free number first and grows the file only when none is free. With pages 1
    // to 3 and page 2 free, the next calls return 2 and then 4. A reused page keeps its old
    // payload until it is written.
    if (!free_.empty()) {
      const std::int32_t n = *free_.begin();
      free_.erase(free_.begin());
      return n;
    }
    pages_.push_back({0, 0, std::vector<std::uint8_t>(static_cast<std::size_t>(payloadSize_))});
    return PageCount();
  }
  void FreePage(std::int32_t number) override {
    // insert reports false when the number is already in the set, which is how a double free shows
    // up.
    EXPECT_TRUE(free_.insert(number).second) << "page freed twice";
    pages_.at(static_cast<std::size_t>(number - 1)).type = 1;
  }
  void RaiseCorrupt(const std::string& where) override {
    TErrorContext context;
    context.DetailText = where;
    throw EKORVELEngineError(KORVEL_INDEXCORRUPT, context);
  }

  // The chain's pages from the head, in order.
  std::vector<std::int32_t> Chain() const {
    std::vector<std::int32_t> chain;
    // The size check ends the walk on a cycle: three pages in a ring give four entries and then it
    // stops. The links themselves are not checked, so call this before a link is damaged, not
    // after.
    for (std::int32_t n = head_; n != 0 && chain.size() <= pages_.size();
         n = pages_[static_cast<std::size_t>(n - 1)].next) {
      chain.push_back(n);
    }
    return chain;
  }
  // The reference points into the page vector, so an AllocPage that grows the file can leave it
  // dangling.
  Page& At(std::int32_t number) { return pages_.at(static_cast<std::size_t>(number - 1)); }
  std::size_t FreeCount() const { return free_.size(); }

  // Counts ReadPage calls only; At and Chain look at the pages without adding to it.
  std::int64_t reads = 0;

 private:
  std::int32_t payloadSize_;
  std::vector<Page> pages_;
  std::set<std::int32_t> free_;
  std::int32_t head_ = 0;
};

// Draws words that survive a round trip unchanged: a length of at least 1 avoids the empty words
// that Write drops, and callers keep longest at 255 or less, because longer words are cut.
TTextIndexParams RandomParams(std::mt19937& random, int words, int longest) {
  TTextIndexParams params;
  std::uniform_int_distribution<int> length(1, longest);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int i = 0; i < words; ++i) {
    std::string word(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : word) c = static_cast<char>(byte(random));
    params.StopWords.push_back(word);
  }
  for (auto& b : params.SpaceChars) b = static_cast<std::uint8_t>(byte(random));
  for (auto& b : params.IncludeChars) b = static_cast<std::uint8_t>(byte(random));
  return params;
}

// ---------------------------------------------------------------------------
// The chain alone

TEST(TextParamsChainTest, NoParameterPageGivesTheEngineDefaults) {
  MemoryPages pages(1011);
  const TTextIndexParams params = TTextParamsChain(pages).Read();
  EXPECT_EQ(params.StopWords.size(), 22u);
  EXPECT_NE(std::find(params.StopWords.begin(), params.StopWords.end(), "WHICH"),
            params.StopWords.end());
  EXPECT_EQ(params.SpaceChars, DefaultSpaceChars());
  EXPECT_EQ(params.IncludeChars, DefaultIncludeChars());
  // A head page of 0 means there is no chain, so the defaults have to come without touching a
  // page.
  EXPECT_EQ(pages.reads, 0);
  params.CheckInvariants();
}

TEST(TextParamsChainTest, RandomSetsReadBackAsWrittenWhilePagesAreReused) {
  // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
  std::mt19937 random(1234);
  for (const std::int32_t payload : {1011, 4083}) {
    MemoryPages pages(payload);
    TTextParamsChain chain(pages);
    for (int round = 0; round < 40; ++round) {
      // Every third round draws up to 200 words and the others at most 20, so the same chain is
      // rewritten both longer and shorter and has to free pages as well as take them.
      std::uniform_int_distribution<int> count(0, round % 3 == 0 ? 200 : 20);
      const TTextIndexParams params = RandomParams(random, count(random), 255);
      chain.Write(params);
      ASSERT_EQ(chain.Read(), params) << "round " << round;
      // Every page is in the chain or free: a rewrite loses none.
      EXPECT_EQ(pages.Chain().size() + pages.FreeCount(),
                static_cast<std::size_t>(pages.PageCount()));
      for (const std::int32_t n : pages.Chain()) EXPECT_EQ(pages.At(n).type, kPageParams);
    }
  }
}

TEST(TextParamsChainTest, WordsCrossingPagesReadBackAlike) {
  MemoryPages pages(1011);
  TTextIndexParams params = TTextIndexParams::Defaults();
  params.StopWords.clear();
  // 4 + 255 bytes a word: the fourth word does not fit behind the third.
  for (char c = 'a'; c <= 'l'; ++c) params.StopWords.push_back(std::string(255, c));
  TTextParamsChain chain(pages);
  chain.Write(params);
  // Three words take 777 of the 1011 bytes and a fourth would end at 1036. Twelve words therefore
  // need four pages.
  EXPECT_GE(pages.Chain().size(), 4u);
  EXPECT_EQ(chain.Read(), params);
}

TEST(TextParamsChainTest, EmptyWordsAreDroppedAndLongOnesCut) {
  MemoryPages pages(1011);
  TTextIndexParams params;
  params.StopWords = {"", "KEEP", std::string(300, 'w')};
  TTextParamsChain chain(pages);
  chain.Write(params);
  const TTextIndexParams read = chain.Read();
  // The empty word leaves no trace in the count, and the 300 bytes come back as the first 255.
  EXPECT_EQ(read.StopWords, (std::vector<std::string>{"KEEP", std::string(255, 'w')}));
  read.CheckInvariants();
}

// Each way a stored chain can be damaged; every one raises 8965 and reads
// nothing out of bounds.
TEST(TextParamsChainTest, EachCorruptChainRaisesIndexCorrupt) {
  struct Case {
    const char* what;
    std::function<void(MemoryPages&)> damage;
  };
  // Overwrites one stored length in place, behind the back of the chain's writer.
  auto lengthAt = [](MemoryPages::Page& page, std::size_t offset, std::int32_t value) {
    le::StoreI32(page.payload.data() + offset, value);
  };
  // In the head page the word count is at 0, the first word's length at 4 and its bytes at 8. A
  // length of 1011 - 7 = 1004 would end at 1012, one byte past the payload, and 256 is one more
  // than the longest word. In the last page the space set's length is at 0 and the include set's
  // at 4 + 32 = 36.
  const std::vector<Case> cases = {
      {"head of another type", [](MemoryPages& p) { p.At(p.HeadPage()).type = kPageRootLeaf; }},
      {"continuation of another type",
       [](MemoryPages& p) { p.At(p.Chain()[1]).type = kPageLeaf; }},
      {"missing next page", [](MemoryPages& p) { p.At(p.Chain()[0]).next = 0; }},
      {"next page beyond the file", [](MemoryPages& p) { p.At(p.Chain()[0]).next = 999; }},
      {"negative next page", [](MemoryPages& p) { p.At(p.Chain()[0]).next = -3; }},
      {"head beyond the file", [](MemoryPages& p) { p.SetHeadPage(p.PageCount() + 1); }},
      {"negative head", [](MemoryPages& p) { p.SetHeadPage(-1); }},
      {"negative word count", [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 0, -1); }},
      {"word count over a page cycle",
       [&](MemoryPages& p) {
         // The huge count keeps the reader asking for words while the last page leads back to the
         // head, so the walk would not run out of pages by itself.
         lengthAt(p.At(p.HeadPage()), 0, 2000000000);
         p.At(p.Chain().back()).next = p.HeadPage();
       }},
      {"huge word count", [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 0, 2000000000); }},
      {"negative word length", [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 4, -5); }},
      {"word longer than the page", [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 4, 5000); }},
      {"word of 256 bytes", [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 4, 256); }},
      {"piece running past its page",
       [&](MemoryPages& p) { lengthAt(p.At(p.HeadPage()), 4, 1011 - 7); }},
      {"space set of 31", [&](MemoryPages& p) { lengthAt(p.At(p.Chain().back()), 0, 31); }},
      {"space set of 33", [&](MemoryPages& p) { lengthAt(p.At(p.Chain().back()), 0, 33); }},
      {"include set of 1000",
       [&](MemoryPages& p) { lengthAt(p.At(p.Chain().back()), 36, 1000); }},
      {"sets missing",
       [&](MemoryPages& p) {
         auto& last = p.At(p.Chain().back());
         // Both set lengths become 0 where 32 is required.
         std::fill(last.payload.begin(), last.payload.end(), 0);
       }},
  };
  for (const auto& c : cases) {
    // Fresh pages for each case, so one kind of damage cannot hide behind another.
    MemoryPages pages(1011);
    TTextIndexParams params;
    // Three 259-byte pieces a page; the last word fills the third page up
    // to 1007 of its 1011 bytes, so the sets start a fourth.
    for (char w = 'a'; w < 'j'; ++w) params.StopWords.push_back(std::string(255, w));
    params.StopWords.push_back(std::string(226, 'z'));
    TTextParamsChain chain(pages);
    chain.Write(params);
    ASSERT_GE(pages.Chain().size(), 3u);
    // The sets must start the last page for the set cases to hit them.
    auto& last = pages.At(pages.Chain().back());
    ASSERT_EQ(le::LoadI32(last.payload.data()), 32) << "layout assumption";
    c.damage(pages);
    EXPECT_EQ(CodeOf([&] { (void)chain.Read(); }), KORVEL_INDEXCORRUPT) << c.what;
    // The counter runs from the construction of the pages, so any reads made by Write are included
    // in this limit.
    EXPECT_LT(pages.reads, 64) << c.what << ": the walk is bounded";
  }
}

// ---------------------------------------------------------------------------
// Through a cursor on a real table

class TextParamsCursorTest : public ::testing::Test, protected testing::CursorFixture {
 protected:
  void CreateSmallPageTable(const std::string& name) {
    TTableDefinition definition;
    // Small pages let a few dozen words spread over several pages, and the test that patches the
    // file computes its offsets from this same 1024.
    definition.IndexPageSize = 1024;
    CreateTable(name, definition);
  }
};

TEST_F(TextParamsCursorTest, ATableWithoutParameterPageHasTheDefaults) {
  CreateTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetIndexParamsPage(), 0);
  const TLocaleStringList& words = cursor->GetTextIndexStopWords();
  EXPECT_EQ(words.Count(), 22);
  int index = 0;
  EXPECT_TRUE(words.Find("THE", index));
  EXPECT_EQ(cursor->GetTextIndexSpaceChars(), DefaultSpaceChars());
  EXPECT_EQ(cursor->GetTextIndexIncludeChars(), DefaultIncludeChars());
  EXPECT_TRUE(cursor->TextParamsLoaded());
  cursor->CloseCursor();  // nothing changed: nothing written
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetIndexParamsPage(), 0);
  cursor->CheckInvariants();
}

// A temporary table (a query's result, emptied for each execution) keeps
// its parameters through every emptying, read back from its chain; one that
// holds the defaults writes no chain at all, as a table that never had one.
TEST_F(TextParamsCursorTest, ATemporaryTableKeepsItsParametersThroughEmptyingAndWritesNoChainForTheDefaults) {
  TLocaleStringList one;
  one.Add("ONLY");
  TTextCharSet space{};
  AddCharToSet(space, ' ');
  // The two flags give three cases. Parameters written beforehand without custom being set would
  // make no sense, because the checks below would then expect the defaults.
  struct TCase {
    const char* name;
    bool custom;        // parameters set before the emptying
    bool beforeCreate;  // set (and written) while it was a lasting table
  };
  const TCase cases[] = {{"Defaults", false, false}, {"SetOpen", true, false}, {"SetBefore", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTable(c.name);
    // Closing the writer puts the chain into the file, so the temporary cursor finds it there when
    // it opens.
    if (c.beforeCreate) {
      auto writer = NewCursor(c.name);
      writer->OpenCursor();
      writer->SetTextIndexParams(&one, space, DefaultIncludeChars());
      writer->CloseCursor();
    }
    auto cursor = NewCursor(c.name);
    cursor->SetExclusive(true);
    cursor->SetTemporary(true);
    cursor->OpenCursor();
    // Here no close has written the parameters yet, so the first EmptyTable meets values that
    // exist only in the cursor.
    if (c.custom && !c.beforeCreate) cursor->SetTextIndexParams(&one, space, DefaultIncludeChars());
    // Upper limit for the defaults case: emptying must not add index pages.
    const std::int32_t pages = cursor->GetIndexPageCount();
    // From the second round on, the table being emptied has already been emptied, and the
    // parameters must survive that too.
    for (int round = 0; round < 3; ++round) {
      cursor->EmptyTable();
      // What the chain holds now, not what the cursor remembers.
      cursor->ReadTextIndexParams();
      const TLocaleStringList& words = cursor->GetTextIndexStopWords();
      if (c.custom) {
        EXPECT_NE(cursor->GetIndexParamsPage(), 0);
        ASSERT_EQ(words.Count(), 1);
        EXPECT_EQ(words[0], "ONLY");
        EXPECT_EQ(cursor->GetTextIndexSpaceChars(), space);
      } else {
        EXPECT_EQ(cursor->GetIndexParamsPage(), 0);
        EXPECT_EQ(words.Count(), 22);
        EXPECT_EQ(cursor->GetTextIndexSpaceChars(), DefaultSpaceChars());
        EXPECT_LE(cursor->GetIndexPageCount(), pages);
      }
      EXPECT_EQ(cursor->GetTextIndexIncludeChars(), DefaultIncludeChars());
      cursor->CheckInvariants();
    }
    cursor->CloseCursor();
  }
}

TEST_F(TextParamsCursorTest, ParametersSetAreWrittenAtCloseAndReadBackAcrossPages) {
  CreateSmallPageTable("Claim");
  auto cursor = NewCursor("Claim");
  cursor->OpenCursor();
  const std::int32_t pagesBefore = cursor->GetIndexPageCount();
  TLocaleStringList words;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    // Each word has 1 + 3 + 200 = 204 bytes, or 208 with its length. At most four fit a page of
    // 1024, so 30 words need at least eight pages. The number keeps words apart when the letter
    // repeats after 26.
    std::string word = "W" + std::to_string(100 + i) + std::string(200, static_cast<char>('A' + i % 26));
    words.Add(word);
    expected.push_back(word);
  }
  TTextCharSet space{};
  TTextCharSet include{};
  AddCharToSet(space, ' ');
  AddCharToSet(include, 'x');
  cursor->SetTextIndexParams(&words, space, include);
  cursor->CloseCursor();

  // A new cursor, so what it returns has to come from the file and not from the memory of the one
  // that set it.
  auto reader = NewCursor("Claim");
  reader->OpenCursor();
  EXPECT_NE(reader->GetIndexParamsPage(), 0);
  EXPECT_GT(reader->GetIndexPageCount(), pagesBefore + 4) << "the words take several pages";
  const TLocaleStringList& read = reader->GetTextIndexStopWords();
  ASSERT_EQ(read.Count(), 30);
  // Both sides are sorted, so the comparison does not depend on the order the string list keeps.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  for (int i = 0; i < read.Count(); ++i) got.push_back(read[i]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reader->GetTextIndexSpaceChars(), space);
  EXPECT_EQ(reader->GetTextIndexIncludeChars(), include);

  // A shorter set reuses the chain: the file does not grow.
  const std::int32_t pages = reader->GetIndexPageCount();
  TLocaleStringList one;
  one.Add("ONLY");
  reader->SetTextIndexParams(&one, space, include);
  reader->CloseCursor();
  reader->OpenCursor();
  EXPECT_EQ(reader->GetTextIndexStopWords().Count(), 1);
  reader->SetTextIndexParams(&words, space, include);
  reader->CloseCursor();
  reader->OpenCursor();
  EXPECT_EQ(reader->GetTextIndexStopWords().Count(), 30);
  EXPECT_EQ(reader->GetIndexPageCount(), pages);
  // No list: no stop words.
  reader->SetTextIndexParams(nullptr, space, include);
  reader->CloseCursor();
  reader->OpenCursor();
  // An empty list is stored as such: the answer is 0 words, not the 22 defaults.
  EXPECT_EQ(reader->GetTextIndexStopWords().Count(), 0);
}

TEST_F(TextParamsCursorTest, ADamagedParameterPageOnDiskRaisesIndexCorrupt) {
  CreateSmallPageTable("Claim");
  std::int32_t head = 0;
  {
    auto cursor = NewCursor("Claim");
    cursor->OpenCursor();
    TLocaleStringList words;
    words.Add("ALPHA");
    cursor->SetTextIndexParams(&words, DefaultSpaceChars(), DefaultIncludeChars());
    cursor->CloseCursor();
    // The chain is written at close, so the head page number is read after opening again.
    cursor->OpenCursor();
    head = cursor->GetIndexParamsPage();
  }
  ASSERT_GT(head, 0);
  struct Case {
    const char* what;
    std::uint32_t offset;  // within the page
    std::int32_t value;
    // Patches a single byte when set. The page type is one byte wide, and a four-byte store would
    // also change the header bytes behind it.
    bool byte;
  };
  // With ALPHA as the only word, the payload holds the count (4 bytes), the word's length (4) and
  // its 5 bytes, so the space set's length starts at 13.
  const std::vector<Case> cases = {
      {"head page type", page_header_offset::kPageType, kPageLeaf, true},
      {"word count", kIndexPageHeaderSize, -1, false},
      {"word length", kIndexPageHeaderSize + 4, 4000, false},
      {"space set length", kIndexPageHeaderSize + 4 + 4 + 5, 31, false},
  };
  const std::string path = dir_.file("Claim" + engine_.TableIndexExtension());
  std::ifstream original(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(original)), {});
  original.close();
  for (const auto& c : cases) {
    // Every case starts from the saved file, so the damage does not add up.
    std::string bytes = saved;
    // Pages count from 1: a head page of 3 starts 2 * 1024 bytes after the first index page.
    const std::size_t at = kFirstIndexPageOffset + static_cast<std::size_t>(head - 1) * 1024 + c.offset;
    if (c.byte) {
      bytes[at] = static_cast<char>(c.value);
    } else {
      le::StoreI32(reinterpret_cast<std::uint8_t*>(bytes.data() + at), c.value);
    }
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the cursor opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto cursor = NewCursor("Claim");
    // Opening succeeds even with a damaged chain. The parameters are loaded when first asked for,
    // so the error comes from the getter below.
    cursor->OpenCursor();
    EXPECT_EQ(CodeOf([&] { (void)cursor->GetTextIndexStopWords(); }), KORVEL_INDEXCORRUPT)
        << c.what;
    // A failed load must not count as loaded, or later calls would return parameters that were
    // never read.
    EXPECT_FALSE(cursor->TextParamsLoaded()) << c.what;
    cursor->CloseCursor();  // the failed load leaves a cursor that closes
    EXPECT_FALSE(cursor->IsOpen());
  }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The layout of docs/formats/text_index_params.md, byte for byte.
TEST(TextParamsChainTest, TheFirstPageHoldsTheDocumentedLayout) {
  MemoryPages pages(1011);
  TTextIndexParams params;
  // Two short words keep everything in one page: 4 bytes of count, 4 + 2 for AB and 4 + 1 for C,
  // which puts the space set's length at 15.
  params.StopWords = {"AB", "C"};
  params.SpaceChars.fill(0x11);
  params.IncludeChars.fill(0x22);
  TTextParamsChain(pages).Write(params);
  ASSERT_EQ(pages.Chain().size(), 1u);
  const auto& page = pages.At(pages.HeadPage());
  EXPECT_EQ(page.type, kPageParams);
  EXPECT_EQ(page.next, 0);
  const std::uint8_t* p = page.payload.data();
  EXPECT_EQ(le::LoadI32(p), 2);
  EXPECT_EQ(le::LoadI32(p + 4), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), 2), "AB");
  EXPECT_EQ(le::LoadI32(p + 10), 1);
  EXPECT_EQ(p[14], 'C');
  EXPECT_EQ(le::LoadI32(p + 15), 32);
  EXPECT_EQ(p[19], 0x11);
  // First and last byte of the space set, 19 to 50, which makes 32 bytes; the include set fills 55
  // to 86 in the same way.
  EXPECT_EQ(p[50], 0x11);
  EXPECT_EQ(le::LoadI32(p + 51), 32);
  EXPECT_EQ(p[55], 0x22);
  EXPECT_EQ(p[86], 0x22);
  // The rest of the page up to its full 1011 bytes has to be zero, so no leftover memory gets into
  // the file.
  for (std::size_t i = 87; i < page.payload.size(); ++i) ASSERT_EQ(page.payload[i], 0) << i;
}

}  // namespace
}  // namespace korvel
