/*
 * Exercises the index file class and its pages through real files in a temporary directory,
 * checking the bytes on disk as well as what the accessors return. A shared fixture supplies the
 * engine, a fake table with seven fields and helpers that build descriptors and append small
 * pages. The tests go from the layout of a new file through page round trips and page operations,
 * compared with plain containers, to descriptor rules, damaged files, write order, header life and
 * repair. Many of them write a file, close it, alter or inspect its bytes, then open it again, so
 * byte offsets are part of what is tested. Entry numbers are 1-based throughout, and an insert
 * takes the number of the entry it goes after.
 */
#include "storage/table/index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/table/tests/table_file_fakes.h"
#include "testing/temp_dir.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::MakeIndex;

using table_file_test::EngineErrorOf;
using table_file_test::FakeTable;
using table_file_test::Field;
using table_file_test::ReadBytes;
using table_file_test::RecordingFile;
using table_file_test::WriteBytes;

// These numbers are what key-field lists hold. The key widths the tests expect from them are 5
// bytes for ID, 12 for Code, 22 for Name, 9 for Amount and 202 for each wide string; a non-unique
// index adds a 4-byte suffix. The tests use 42 and 99 as numbers of no field, so a new field must
// not take them.
constexpr std::int16_t kId = 1;      // integer
constexpr std::int16_t kName = 2;    // string 20
constexpr std::int16_t kNotes = 3;   // memo BLOB
constexpr std::int16_t kAmount = 4;  // float
constexpr std::int16_t kCode = 5;    // string 10
constexpr std::int16_t kWide = 6;    // string 200
constexpr std::int16_t kWider = 7;   // string 200

// The memo BLOB is accepted here, while an ordinary secondary index on it is refused with
// KORVEL_SEARCHCOLREQD.
IndexDescriptor FullTextIndex() { return testing::MakeFullTextIndex({kName, kNotes}); }

// Each test gets its own engine, directory and table. A test that changes table_ (password, page
// size, fields, flushing) has to do so before it makes the file that depends on the change.
class IndexFileTest : public ::testing::Test {
 protected:
  // The engine is started before any file is made. LayOut runs once the field list is complete, so
  // a test that adds a field later has to call it again before building descriptors.
  void SetUp() override {
    engine_.StartEngine("korvel.lck");
    table_.fields = {Field(kId, "ID", field_type::kInteger),
                     Field(kName, "Name", field_type::kString, 20),
                     Field(kNotes, "Notes", field_type::kBlob, 0, field_subtype::kMemo),
                     Field(kAmount, "Amount", field_type::kFloat),
                     Field(kCode, "Code", field_type::kString, 10),
                     Field(kWide, "Wide", field_type::kString, 200),
                     Field(kWider, "Wider", field_type::kString, 200)};
    table_file_test::LayOut(table_.fields);
    path_ = dir_.file("claim.idx");
  }

  // The file is neither created nor opened here; the caller picks CreateFile, Open or
  // OpenForRepair. Repeated calls name the same path, which is how a test reads back what an
  // earlier object wrote.
  std::unique_ptr<TIndexFile> NewFile() {
    // The one fake table serves as both table arguments of the constructor.
    auto file = std::make_unique<TIndexFile>(engine_, table_, table_);
    file->SetFileName(path_);
    return file;
  }

  // Key size and field count come from MakeIndex and the current table_.fields, so a test that
  // wants a wrong descriptor alters one of these fields afterwards.
  IndexDescriptor Index(const std::string& name, std::vector<std::int16_t> keyFields, bool unique,
                        std::uint8_t mode = kPackNone) {
    return MakeIndex(table_.fields, name, std::move(keyFields), unique, mode);
  }

  // A file with the primary index on ID and the secondary "ByName".
  void CreateStandard() {
    // The steps leave the header's update counter at 1, which the layout test checks: the forced
    // WriteHeader is the one header write, and Close finds nothing more to write.
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    file->AddSecondaryIndex(Index("ByName", {kName}, false, kPackFull));
    file->WriteIndexDescriptors(false);
    file->WriteHeader(true);
    file->Close();
  }

  // Appends page 1 of a new file with a 5-byte primary key: an inner root
  // page over pages 2 and 3, each counting 2 records.
  static void AppendRootInner(TIndexFile& file) {
    // The page links to 2 and 3 before they exist, so the caller has to append both before the
    // file is read again; a child link past the last page is refused on read.
    TPage* page = nullptr;
    // Asking for the number just past the last page appends a page, so this works on a file that
    // has no pages yet. A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(file.GetPage(nullptr, 0, 1, page));
    page->SetPageType(kPageRootInner);
    std::vector<std::uint8_t> key(5, 1);
    for (std::int32_t child : {2, 3}) {
      // Child 2 gives p = 0 and child 3 gives p = 1. InsertEntry puts the entry after number p and
      // moves p to the new entry, so the two calls below address entries 1 and 2.
      std::int32_t p = child - 2;
      page->InsertEntry(key.data(), p);
      page->SetEntryLink(p, child);
      page->SetEntryRecordCount(p, 2);
    }
    file.ReleasePage(page);
  }

  // Appends a leaf page with `count` entries to slot `slot`.
  static void AppendLeaf(TIndexFile& file, std::uint8_t slot, int count, std::int32_t firstLink) {
    // Entry i gets the link firstLink + i, so a call with 3 entries and first link 7 gives the
    // links 7, 8 and 9. The index in the slot must be defined already, because its key size sets
    // the length of the keys, which needs to be at least 2.
    TPage* page = nullptr;
    ASSERT_TRUE(file.GetPage(nullptr, slot, file.GetBufferCount() + 1, page));
    page->SetPageType(kPageRootLeaf);
    std::vector<std::uint8_t> key(page->KeySize(), 0);
    for (int i = 0; i < count; ++i) {
      // The second byte rises from 'A', which keeps the keys distinct and in ascending order; the
      // rest stays zero.
      key[0] = 1;
      key[1] = static_cast<std::uint8_t>('A' + i);
      std::int32_t p = i;
      page->InsertEntry(key.data(), p);
      page->SetEntryLink(p, firstLink + i);
      // InsertEntry does not bring the packed size up to date, so it is added here for the entry p
      // now names.
      page->UpdatePackedSize(p, true);
    }
    // A page taken with GetPage is given back with ReleasePage. Pages from CreatePage belong to
    // the test's own unique_ptr and are not released.
    file.ReleasePage(page);
  }

  // Members are built in this order, and table_ takes engine_ in its initializer, so engine_ has
  // to stay ahead of it.
  TDataEngine engine_;
  testing::TempDir dir_;
  FakeTable table_{engine_};
  std::string path_;
};

// ---------------------------------------------------------------------------
// Layout of a new file

TEST_F(IndexFileTest, NewFileHeaderDescriptorsAndFirstPageAt25088) {
  // Checks the file first as created, then after one page is appended, so that the growth of both
  // the file and the next page number can be seen.
  CreateStandard();
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  // 512 header bytes and 32 descriptor slots of 768 bytes give 512 + 24576 = 25088, where page 1
  // starts.
  ASSERT_EQ(bytes.size(), 25088u);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_TRUE(std::equal(kDefaultSignatureDigest.begin(), kDefaultSignatureDigest.end(),
                         bytes.begin() + 9));
  EXPECT_EQ(le::LoadI32(&bytes[25]), 0);  // free chain empty
  EXPECT_EQ(le::LoadI32(&bytes[29]), 1);  // next page number
  EXPECT_EQ(bytes[33], 1);                // one secondary index
  EXPECT_EQ(le::LoadI32(&bytes[0]), 1);   // one header write

  IndexDescriptor primary;
  // Slot n lies at 512 + n * 768, so the primary is at 512 and the first secondary at 1280.
  ASSERT_EQ(primary.Decode(&bytes[512]), KORVEL_NONE);
  EXPECT_EQ(primary, Index("", {kId}, true));
  IndexDescriptor secondary;
  ASSERT_EQ(secondary.Decode(&bytes[512 + 768]), KORVEL_NONE);
  EXPECT_EQ(secondary.Name, "ByName");
  // A 20-character string takes 22 key bytes, and the index is not unique, so the 4-byte suffix is
  // added: 26.
  EXPECT_EQ(secondary.KeySize, 22 + 4);
  // Slots 2..31 are zeros on disk.
  EXPECT_TRUE(std::all_of(bytes.begin() + 512 + 2 * 768, bytes.end(),
                          [](std::uint8_t b) { return b == 0; }));

  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetFirstBufferOffset(), 25088);
  // Three entries with the links 7, 8 and 9. The last check of this test finds the 7 in the first
  // of them.
  AppendLeaf(*file, 0, 3, 7);
  file->Close();

  bytes = ReadBytes(path_);
  ASSERT_EQ(bytes.size(), 25088u + 1024u);
  // The next page number went from 1 to 2. The page count the file reports is this number less
  // one.
  EXPECT_EQ(le::LoadI32(&bytes[29]), 2);
  IndexPageHeader header;
  header.Decode(&bytes[25088]);
  EXPECT_EQ(header.PageType, kPageRootLeaf);
  EXPECT_EQ(header.EntryCount, 3);
  // Mode 0 leaf entry: key (5) then link.
  EXPECT_EQ(le::LoadI32(&bytes[25088 + 13 + 5]), 7);
}

// ---------------------------------------------------------------------------
// Pages through the file

struct PageModel {
  // models[i] describes page i + 1, and this slot is the one the page must be read back through,
  // since the index in it sets the key size and the packing.
  std::uint8_t slot;
  std::uint8_t type;
  std::int32_t prior;
  std::int32_t next;
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<std::int32_t> links;
  // Holds what the page reported after the count was set, not the number passed in, because a leaf
  // entry counts one record whatever is set.
  std::vector<std::int32_t> counts;
  // A parameter page has no entries, so its whole data area is kept here and compared as bytes.
  std::vector<std::uint8_t> raw;  // type 4
};

// The parameter says whether the table has a password, so the same page contents go through both
// the plain and the enciphered file.
class IndexPageRoundTrip : public IndexFileTest, public ::testing::WithParamInterface<bool> {};

// Fills pages at random up to the point of overflow, records them in models, closes the file and
// compares everything after a new open. The generator has a fixed seed, so a failure repeats.
TEST_P(IndexPageRoundTrip, EveryModeUniqueAndNot) {
  if (GetParam()) table_.SetPassword("secret");
  std::mt19937 random(1234);
  std::vector<PageModel> models;
  {
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    // Slots 1..8: every mode, unique and not, on Name + Code.
    for (std::uint8_t mode = 0; mode <= kPackFull; ++mode) {
      // Two slots per mode: mode m goes to slot 2m + 1 when unique and 2m + 2 when not. Mode 3,
      // for example, takes slots 7 and 8.
      for (bool unique : {true, false}) {
        const std::string name = "M" + std::to_string(mode) + (unique ? "U" : "N");
        file->AddSecondaryIndex(Index(name, {kName, kCode}, unique, mode));
      }
    }
    file->SetIndexDescriptor(kFullTextSlot, FullTextIndex());

    // Appends one page and adds entries at its end until one makes it overfull, takes that one
    // back and records the rest. Pages are thus close to full, where packing errors are most
    // likely to show. The ASSERT inside returns from the lambda alone.
    auto fill = [&](std::uint8_t slot, std::uint8_t type) {
      TPage* page = nullptr;
      ASSERT_TRUE(file->GetPage(nullptr, slot, file->GetBufferCount() + 1, page));
      PageModel model{slot, type, 0, 0, {}, {}, {}, {}};
      page->SetPageType(type);
      const std::uint16_t k = page->KeySize();
      std::vector<std::uint8_t> key(k, 0);
      int n = 0;
      while (true) {
        // Keys with runs shared with their neighbour and zero tails.
        const std::size_t keep = random() % (k + 1);
        for (std::size_t b = keep; b < k; ++b) key[b] = static_cast<std::uint8_t>(random());
        const std::size_t zeros = random() % (k / 2 + 1);
        // In a non-unique index the last 4 bytes are the suffix, and the zero run has to end
        // before it. Name + Code takes 22 + 12 = 34 bytes, 38 with the suffix, so zeroEnd is 34 in
        // both kinds.
        const std::size_t zeroEnd = page->Params().Unique ? k : k - 4;
        // The min keeps the unsigned subtraction from going below zero for short keys.
        for (std::size_t b = zeroEnd - std::min(zeros, zeroEnd); b < zeroEnd; ++b) key[b] = 0;
        // Inserting after entry n appends, and p becomes n + 1. Key order does not matter here;
        // the pages are only compared entry by entry.
        std::int32_t p = n;
        page->InsertEntry(key.data(), p);
        // Inner entries link to pages of this file (11 in all), leaf
        // entries to records.
        const std::int32_t link =
            1 + static_cast<std::int32_t>(random() % (page->IsInner() ? 11 : 5000));
        // The 11 is made up of eight leaves, two inner pages and the parameter page. Adding or
        // dropping a page below means changing it, since a child link past the last page is
        // refused on read.
        page->SetEntryLink(p, link);
        page->UpdatePackedSize(p, true);
        const std::int32_t count = 1 + static_cast<std::int32_t>(random() % 100);
        page->SetEntryRecordCount(p, count);
        if (page->IsOverfull()) {
          // The packed size is reduced while the entry is still in place, since the call works on
          // entry p; after DeleteEntry p names another entry or none.
          page->UpdatePackedSize(p, false);
          page->DeleteEntry(p);
          break;
        }
        model.keys.push_back(key);
        model.links.push_back(link);
        model.counts.push_back(page->GetEntryRecordCount(p));
        ++n;
      }
      // The pages already recorded number the same as the page before this one, so page 3 gets
      // prior page 2 and page 1 gets 0. The value therefore stays inside the file, as the read
      // checks demand.
      page->SetPriorPage(static_cast<std::int32_t>(models.size()));
      model.prior = static_cast<std::int32_t>(models.size());
      // Fewer entries would leave little for lead and trail sharing to work on.
      EXPECT_GT(n, 2);
      file->ReleasePage(page);
      models.push_back(model);
    };
    // This order fixes the page numbers: leaves 1 to 8, then the two inner pages as 9 and 10, and
    // the parameter page as 11.
    for (std::uint8_t slot = 1; slot <= 8; ++slot) fill(slot, kPageLeaf);
    fill(0, kPageRootInner);          // inner entries with key counts
    fill(kFullTextSlot, kPageInner);  // inner entries without key counts
    // A parameter page of the full-text slot.
    TPage* page = nullptr;
    ASSERT_TRUE(file->GetPage(nullptr, kFullTextSlot, file->GetBufferCount() + 1, page));
    page->SetPageType(kPageParams);
    // A parameter page has no entry count to give its size, so its data area is set to the payload
    // before bytes are copied in.
    page->ResizeToPayload();
    PageModel params{kFullTextSlot, kPageParams, 0, 0, {}, {}, {}, {}};
    params.raw.resize(page->DataSize());
    for (auto& b : params.raw) b = static_cast<std::uint8_t>(random());
    std::memcpy(page->Data(), params.raw.data(), params.raw.size());
    // The bytes were written straight through Data(), past the page's own methods, so the change
    // is flagged by hand.
    page->SetDirty(true);
    file->ReleasePage(page);
    models.push_back(params);
    file->Close();
  }

  // Only the pages' own bytes can tell their contents: read them back cold.
  auto file = NewFile();
  file->Open();
  // This has to hold before the loop starts, because the loop asks for page i + 1, and a number
  // past the end would append a page instead of reading one.
  ASSERT_EQ(file->GetBufferCount(), static_cast<std::int32_t>(models.size()));
  for (std::size_t i = 0; i < models.size(); ++i) {
    const PageModel& model = models[i];
    TPage* page = nullptr;
    ASSERT_TRUE(file->GetPage(nullptr, model.slot, static_cast<std::int32_t>(i + 1), page));
    EXPECT_EQ(page->GetPageType(), model.type);
    EXPECT_EQ(page->GetPriorPage(), model.prior);
    if (model.type == kPageParams) {
      ASSERT_EQ(page->DataSize(), static_cast<std::int32_t>(model.raw.size()));
      EXPECT_EQ(std::memcmp(page->Data(), model.raw.data(), model.raw.size()), 0);
    } else {
      ASSERT_EQ(page->GetKeyCount(), model.keys.size()) << "page " << i + 1;
      for (std::size_t e = 0; e < model.keys.size(); ++e) {
        // The model counts from 0 and the page from 1.
        const auto n = static_cast<std::int32_t>(e + 1);
        EXPECT_EQ(std::memcmp(page->GetEntryKey(n), model.keys[e].data(), model.keys[e].size()), 0)
            << "page " << i + 1 << " entry " << n;
        EXPECT_EQ(page->GetEntryLink(n), model.links[e]);
        EXPECT_EQ(page->GetEntryRecordCount(n), model.counts[e]);
      }
      // The stored packed size is compared with one worked out afresh from the entries, so an
      // error in the adding up while the page was filled cannot pass unseen.
      std::vector<std::uint8_t> entries(page->Data(), page->Data() + page->DataSize());
      EXPECT_EQ(page->GetPackedSize(),
                korvel::ComputePackedSize(page->Params(), page->GetPageType(), entries));
    }
    file->ReleasePage(page);
  }
  file->Close();
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, IndexPageRoundTrip, ::testing::Bool());

// Looks at the raw bytes first, then reads the same file with the password and finally through a
// table that has none.
TEST_F(IndexFileTest, EncryptedFileHidesHeaderDescriptorsAndPages) {
  table_.SetPassword("secret");
  CreateStandard();
  {
    auto file = NewFile();
    file->Open();
    // Four entries starting at link 3, so entry 4 has link 6, as checked after the reopen.
    AppendLeaf(*file, 1, 4, 3);
    file->Close();
  }
  const std::vector<std::uint8_t> bytes = ReadBytes(path_);
  // The signature digest is enciphered with the rest of the header.
  EXPECT_FALSE(std::equal(kDefaultSignatureDigest.begin(), kDefaultSignatureDigest.end(),
                          bytes.begin() + 9));
  const std::string text(bytes.begin(), bytes.end());
  // The search runs over the whole file, so the name must not turn up in plain form in any part of
  // it.
  EXPECT_EQ(text.find("ByName"), std::string::npos);

  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetIndexDescriptor(1).Name, "ByName");
  TPage* page = nullptr;
  ASSERT_TRUE(file->GetPage(nullptr, 1, 1, page));
  EXPECT_EQ(page->GetKeyCount(), 4);
  EXPECT_EQ(page->GetEntryLink(4), 6);
  file->ReleasePage(page);
  file->Close();

  // Without the password the file is not recognised.
  FakeTable stranger(engine_);
  // The field list is the same, which leaves the password as the difference between the two
  // tables.
  stranger.fields = table_.fields;
  TIndexFile other(engine_, stranger, stranger);
  other.SetFileName(path_);
  const ErrorCode code = EngineErrorOf([&] { other.Open(); });
  // Two codes are accepted because the version byte is checked while still enciphered: a value
  // that looks like an older version gives KORVEL_OLDVERSION, other values fail as a bad
  // signature.
  EXPECT_TRUE(code == KORVEL_BADSIGNATURE || code == KORVEL_OLDVERSION) << code;
}

// ---------------------------------------------------------------------------
// Page operations against a model

TEST_F(IndexFileTest, PageOperationsFollowAModel) {
  // Runs random inserts and deletes at arbitrary positions, with no key order, and compares the
  // page with two vectors after each step. The fixed seed makes a failing step repeatable.
  std::mt19937 random(99);
  auto file = NewFile();
  file->CreateFile();
  file->SetPrimaryIndex(Index("", {kId}, true));
  for (std::uint8_t mode = 0; mode <= kPackFull; ++mode) {
    // Mode m lands in slot m + 1. Code, ID and the suffix give a key of 12 + 5 + 4 = 21 bytes.
    file->AddSecondaryIndex(Index("P" + std::to_string(mode), {kCode, kId}, false, mode));
  }
  for (std::uint8_t slot = 1; slot <= 4; ++slot) {
    for (std::uint8_t type : {kPageLeaf, kPageInner}) {
      std::unique_ptr<TPage> page = file->CreatePage(slot);
      page->SetPageType(type);
      const std::uint16_t k = page->KeySize();
      std::vector<std::vector<std::uint8_t>> keys;
      std::vector<std::int32_t> counts;
      for (int step = 0; step < 400; ++step) {
        const bool insert = keys.empty() || random() % 3 != 0;
        // About two steps in three insert. An overfull page takes no further entry and the step
        // deletes instead, so the run keeps crossing the limit by one entry and coming back.
        if (insert && !page->IsOverfull()) {
          std::vector<std::uint8_t> key(k, 0);
          const std::size_t used = random() % k;
          // Three byte values and a zero tail of at least one byte make neighbouring keys share
          // leads and trails often, which is what changes the packed size of the entries around an
          // insert.
          for (std::size_t b = 0; b < used; ++b) key[b] = static_cast<std::uint8_t>(random() % 3);
          auto p = static_cast<std::int32_t>(random() % (keys.size() + 1));
          const std::int32_t at = p;
          page->InsertEntry(key.data(), p);
          // InsertEntry moves p to the entry it made: inserting after 0 gives 1, after 5 gives 6.
          ASSERT_EQ(p, at + 1);
          page->UpdatePackedSize(p, true);
          const std::int32_t count = static_cast<std::int32_t>(random() % 50);
          page->SetEntryRecordCount(p, count);
          keys.insert(keys.begin() + at, key);
          // A leaf entry counts as one record whatever was set, so the model holds 1 there and the
          // random count for an inner page.
          counts.insert(counts.begin() + at, type == kPageLeaf ? 1 : count);
        } else if (!keys.empty()) {
          auto p = static_cast<std::int32_t>(1 + random() % keys.size());
          // This order matters: the packed size is lowered for an entry that is still there, then
          // the entry is removed.
          page->UpdatePackedSize(p, false);
          const std::int32_t at = p;
          page->DeleteEntry(p);
          keys.erase(keys.begin() + (at - 1));
          counts.erase(counts.begin() + (at - 1));
          // After a delete the position stays where it is unless it would fall past the end. With
          // 5 entries, deleting 3 leaves 3, deleting 5 leaves 4, and deleting a sole entry leaves
          // 0.
          ASSERT_EQ(p, std::min<std::int32_t>(at, static_cast<std::int32_t>(keys.size())));
        }
        ASSERT_EQ(page->GetKeyCount(), keys.size());
        std::int64_t total = 0;
        for (std::size_t e = 0; e < keys.size(); ++e) {
          const auto n = static_cast<std::int32_t>(e + 1);
          ASSERT_EQ(std::memcmp(page->GetEntryKey(n), keys[e].data(), k), 0);
          ASSERT_EQ(page->GetEntryRecordCount(n), counts[e]);
          // The total is compared before entry n's own count is added, so entry 1 has 0 records
          // before it.
          ASSERT_EQ(page->GetRecordsBefore(n), total);
          total += counts[e];
        }
        ASSERT_EQ(page->GetTotalRecordCount(), total);
        // The incremental packed size agrees with a full recomputation.
        std::vector<std::uint8_t> entries(page->Data(), page->Data() + page->DataSize());
        ASSERT_EQ(page->GetPackedSize(),
                  korvel::ComputePackedSize(page->Params(), page->GetPageType(), entries));
        // Two limits are in play: a leaf of a compressed index is overfull when its packed bytes
        // exceed the payload, any other page when its entries exceed the capacity.
        const bool packed = type == kPageLeaf && page->Params().Compression != kPackNone;
        ASSERT_EQ(page->IsOverfull(), packed ? page->GetPackedSize() > page->Params().Payload()
                                             : keys.size() > page->GetCapacity());
      }
      // A leaf that fits goes through its image and back unchanged.
      while (page->IsOverfull()) {
        // Entries are dropped from the end, since the steps above may have stopped on an overfull
        // page, whose image would not fit.
        auto p = static_cast<std::int32_t>(keys.size());
        page->UpdatePackedSize(p, false);
        page->DeleteEntry(p);
        keys.pop_back();
      }
      if (type == kPageLeaf) {
        // The steps above set no links, so they are still 0; here they get a record number before
        // the image is written.
        for (std::size_t e = 0; e < keys.size(); ++e)
          page->SetEntryLink(static_cast<std::int32_t>(e + 1), 1);
        std::vector<std::uint8_t> image(file->PageSize());
        page->WriteImage(image.data());
        // The image is read into a second page of the same slot, since the slot's index tells how
        // the entries are packed.
        std::unique_ptr<TPage> back = file->CreatePage(slot);
        back->ReadImage(image.data());
        ASSERT_EQ(back->GetKeyCount(), keys.size());
        for (std::size_t e = 0; e < keys.size(); ++e) {
          ASSERT_EQ(
              std::memcmp(back->GetEntryKey(static_cast<std::int32_t>(e + 1)), keys[e].data(), k),
              0);
        }
      }
    }
  }
}

// Sorted pages under random inserts and removals, against a std::map of
// key -> link: the page's invariants hold after every step, and a page that
// fits goes through its image and back to the same entries.
TEST_F(IndexFileTest, SortedPageModelKeepsItsInvariants) {
  std::mt19937 random(2024);
  // The map holds at most 90 keys. With the longest key of 21 bytes that is 90 x 31 = 2790 bytes
  // even unpacked, which fits a page of this size. The size has to be set before the file is made.
  table_.pageSize = 4096;
  auto file = NewFile();
  file->CreateFile();
  file->SetPrimaryIndex(Index("", {kId}, true));
  for (std::uint8_t mode = 0; mode <= kPackFull; ++mode) {
    // Each mode takes two slots, the unique index first: mode m has slots 2m + 1 and 2m + 2. The
    // unique key is 12 bytes, the other 12 + 5 + 4 = 21.
    file->AddSecondaryIndex(Index("U" + std::to_string(mode), {kCode}, true, mode));
    file->AddSecondaryIndex(Index("N" + std::to_string(mode), {kCode, kId}, false, mode));
  }
  using Key = std::vector<std::uint8_t>;
  // Byte order of equally long keys (spelled out: GCC 12 at -O3 warns
  // falsely about the library's vector compare inlined here).
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) < 0 ||
             (std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) == 0 &&
              a.size() < b.size());
    }
  };
  for (std::uint8_t slot = 1; slot <= 8; ++slot) {
    for (std::uint8_t type : {kPageLeaf, kPageInner}) {
      SCOPED_TRACE("slot " + std::to_string(slot) + " type " + std::to_string(type));
      std::unique_ptr<TPage> page = file->CreatePage(slot);
      page->SetPageType(type);
      const std::uint16_t k = page->KeySize();
      std::map<Key, std::int32_t, KeyLess> model;
      // Walks the map and the page side by side, so it checks the page's order as well as its
      // contents. A failed ASSERT returns from the lambda alone, which is why the caller asks for
      // fatal failures right after it.
      auto check = [&] {
        page->CheckInvariants();
        ASSERT_EQ(page->GetKeyCount(), model.size());
        std::int32_t n = 1;
        for (const auto& [key, link] : model) {
          ASSERT_EQ(std::memcmp(page->GetEntryKey(n), key.data(), k), 0) << n;
          ASSERT_EQ(page->GetEntryLink(n), link) << n;
          ++n;
        }
      };
      for (int step = 0; step < 500; ++step) {
        // The page grows while it has under 90 keys, with about two inserts to one delete; at 90
        // the step deletes.
        const bool insert = model.empty() || (model.size() < 90 && random() % 3 != 0);
        if (insert) {
          // Few distinct bytes and zero tails, so that keys share leads
          // and trails; non-unique keys end in their 4-byte suffix.
          Key key(k, 0);
          const std::size_t used = random() % (k + 1);
          for (std::size_t b = 0; b < used; ++b) key[b] = static_cast<std::uint8_t>(random() % 3);
          // The map can hold a key just once, so a repeated key is skipped and the step leaves the
          // page as it was.
          if (model.count(key) != 0) continue;
          const auto at = model.emplace(key, step + 1).first;
          // The distance is the number of smaller keys, which is the entry number to insert after.
          // A key that sorts third gives p = 2 and becomes entry 3.
          auto p = static_cast<std::int32_t>(std::distance(model.begin(), at));
          page->InsertEntry(key.data(), p);
          // step + 1 is never 0, and it differs between entries, so a link that ends up on the
          // wrong entry shows.
          page->SetEntryLink(p, step + 1);
          page->UpdatePackedSize(p, true);
        } else {
          const auto at = static_cast<std::int32_t>(random() % model.size());
          // The map index counts from 0 and the entry number from 1.
          std::int32_t p = at + 1;
          page->UpdatePackedSize(p, false);
          page->DeleteEntry(p);
          model.erase(std::next(model.begin(), at));
        }
        check();
        // Without this the loop would go on after a failed check and bury the first failure under
        // later ones.
        if (::testing::Test::HasFatalFailure()) return;
        // (Inner pages link to pages, which this file does not have.)
        if (type == kPageLeaf && step % 50 == 49 && !page->IsOverfull()) {
          std::vector<std::uint8_t> image(file->PageSize());
          page->WriteImage(image.data());
          std::unique_ptr<TPage> back = file->CreatePage(slot);
          back->ReadImage(image.data());
          back->CheckInvariants();
          ASSERT_EQ(back->GetKeyCount(), page->GetKeyCount());
          ASSERT_EQ(back->GetPackedSize(), page->GetPackedSize());
          // Compares the whole entry area, so whatever an entry holds beside its key and link must
          // come back as well.
          ASSERT_EQ(std::memcmp(back->Data(), page->Data(), page->DataSize()), 0);
        }
      }
    }
  }
}

// A key taken from the page's own entries is inserted as it was, wherever
// it lies relative to the insertion point (the area moves under it).
TEST_F(IndexFileTest, InsertingAKeyOfThePageItselfCopiesTheRightBytes) {
  // Tries each source entry with each insertion point, 4 x 5 cases on a new page. Entries behind
  // the insertion point shift to make room, so a key pointer into them would otherwise see other
  // bytes.
  auto file = NewFile();
  file->CreateFile();
  file->SetPrimaryIndex(Index("", {kId}, true));
  for (std::int32_t from = 1; from <= 4; ++from) {
    for (std::int32_t at = 0; at <= 4; ++at) {
      std::unique_ptr<TPage> page = file->CreatePage(0);
      page->SetPageType(kPageLeaf);
      std::vector<std::vector<std::uint8_t>> model;
      for (std::uint8_t i = 0; i < 4; ++i) {
        // The four keys are filled with 10, 20, 30 and 40, so one byte tells which entry was
        // copied.
        std::vector<std::uint8_t> key(page->KeySize(), static_cast<std::uint8_t>(10 * (i + 1)));
        std::int32_t p = i;
        page->InsertEntry(key.data(), p);
        model.push_back(key);
      }
      std::int32_t p = at;
      // The key pointer leads into the page's own data. Inserting entry 4 after position 0, for
      // example, has to give 40, 10, 20, 30, 40.
      page->InsertEntry(page->GetEntryKey(from), p);
      // std::vector allows an element of its own as the value to insert, so the model needs no
      // separate copy.
      model.insert(model.begin() + at, model[static_cast<std::size_t>(from - 1)]);
      ASSERT_EQ(p, at + 1);
      ASSERT_EQ(page->GetKeyCount(), model.size());
      for (std::size_t e = 0; e < model.size(); ++e) {
        EXPECT_EQ(std::memcmp(page->GetEntryKey(static_cast<std::int32_t>(e + 1)),
                              model[e].data(), page->KeySize()),
                  0)
            << "from " << from << " at " << at << " entry " << e + 1;
      }
    }
  }
}

TEST_F(IndexFileTest, EntryAccessorsOutsideThePageDoNothing) {
  auto file = NewFile();
  file->CreateFile();
  // No primary index was set, but a created file has a default one in slot 0, so the page has a
  // key size.
  std::unique_ptr<TPage> page = file->CreatePage(0);
  page->SetPageType(kPageRootLeaf);
  // On an empty page number 1 is already outside: the key is null, the link and the count are 0.
  EXPECT_EQ(page->GetEntryKey(1), nullptr);
  EXPECT_EQ(page->GetEntryLink(1), 0);
  EXPECT_EQ(page->GetEntryRecordCount(1), 0);
  std::int32_t p = 0;
  std::vector<std::uint8_t> key(page->KeySize(), 5);
  page->InsertEntry(key.data(), p);
  // The page holds one entry, so 0 and 2 are the numbers just outside it; entry 1 must keep the
  // link 0 it was inserted with.
  page->SetEntryLink(0, 9);
  page->SetEntryLink(2, 9);
  EXPECT_EQ(page->GetEntryLink(1), 0);
  EXPECT_EQ(page->GetEntryRecordCount(1), 1);  // a leaf entry counts one record
  page->IncEntryRecordCount(1);                // nothing on a leaf
  EXPECT_EQ(page->GetEntryRecordCount(1), 1);
  std::int32_t gone = 5;
  page->DeleteEntry(gone);  // out of range: nothing
  EXPECT_EQ(page->GetKeyCount(), 1);
  // Pages for no index keep their bytes raw.
  std::unique_ptr<TPage> raw = file->CreatePage(kNoIndexSlot);
  EXPECT_TRUE(raw->IsRaw());
  // The payload is the 1024-byte page less its 13-byte header.
  EXPECT_EQ(raw->DataSize(), 1024 - 13);
  EXPECT_EQ(raw->GetEntryKey(1), nullptr);
}

// The entry helpers of a page refuse what a damaged or misused page would
// make of them: no entry area on raw or parameter pages, no key from nowhere,
// no entry number outside the page, no count on a page without counts.
TEST_F(IndexFileTest, PageHelpersOnPagesThatCannotTakeThem) {
  auto file = NewFile();
  file->CreateFile();
  file->SetPrimaryIndex(Index("", {kId}, true));
  // Five bytes, the size of an ID key, so it fits the pages of slot 0 used below.
  std::vector<std::uint8_t> key(5, 7);

  std::unique_ptr<TPage> raw = file->CreatePage(kNoIndexSlot);
  std::unique_ptr<TPage> params = file->CreatePage(0);
  params->SetPageType(kPageParams);
  std::unique_ptr<TPage> leaf = file->CreatePage(0);
  leaf->SetPageType(kPageLeaf);
  // Neither page has an entry area, so an insert raises while deletes and lead counts pass without
  // effect. The data size is taken beforehand to show that nothing moved.
  for (TPage* page : {raw.get(), params.get()}) {
    SCOPED_TRACE(page == raw.get() ? "raw page" : "parameter page");
    const std::int32_t size = page->DataSize();
    std::int32_t p = 0;
    EXPECT_EQ(EngineErrorOf([&] { page->InsertEntry(key.data(), p); }), KORVEL_INDEXCORRUPT);
    std::int32_t q = 1;
    // The position must come back unchanged, since no entry was removed.
    page->DeleteEntry(q);
    EXPECT_EQ(q, 1);
    EXPECT_EQ(page->GetKeyCount(), 0);
    EXPECT_EQ(page->DataSize(), size);
    EXPECT_FALSE(page->IsOverfull());
    page->SetLeadCount(1, 3);
    EXPECT_EQ(page->GetLeadCount(1), 0);
  }
  std::int32_t p = 0;
  // A null key is refused before the count is raised.
  EXPECT_EQ(EngineErrorOf([&] { leaf->InsertEntry(nullptr, p); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(leaf->GetKeyCount(), 0);

  // A full page takes no further entry, whatever its capacity.
  leaf->SetKeyCount(65535);
  p = 0;
  EXPECT_EQ(EngineErrorOf([&] { leaf->InsertEntry(key.data(), p); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(leaf->GetKeyCount(), 65535);
  EXPECT_TRUE(leaf->IsOverfull());
  // Deleting the last of 65535 entries leaves 65534, and the position follows it down.
  std::int32_t last = 65535;
  leaf->DeleteEntry(last);
  EXPECT_EQ(last, 65534);  // the position stays on the page
  // Back to an empty page, so that the entries inserted next are 1 to 3.
  leaf->SetKeyCount(0);

  // Entries 1..count only; a null key changes nothing.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> k(5, i);
    // The entry filled with i goes after entry i - 1, so the entry number and its bytes are the
    // same.
    std::int32_t at = i - 1;
    leaf->InsertEntry(k.data(), at);
  }
  const std::vector<std::uint8_t> nine(5, 9);
  // The page has three entries: 0 and 4 lie just outside and -1 is below the range.
  for (std::int32_t n : {0, 4, -1}) {
    leaf->SetEntryKey(n, nine.data());
    leaf->SetLeadCount(n, 2);
    leaf->SetTrailCount(n, 2);
    EXPECT_EQ(leaf->GetLeadCount(n), 0) << n;
    EXPECT_EQ(leaf->GetTrailCount(n), 0) << n;
  }
  leaf->SetEntryKey(2, nullptr);
  EXPECT_EQ(leaf->GetEntryKey(2)[0], 2);
  leaf->SetEntryKey(2, nine.data());
  EXPECT_EQ(std::vector<std::uint8_t>(leaf->GetEntryKey(2), leaf->GetEntryKey(2) + 5), nine);
  // Lead 4 and trail 1 make up the 5 key bytes. The checks after this show that neither the key of
  // the entry nor its neighbours' values were touched.
  leaf->SetLeadCount(3, 4);
  leaf->SetTrailCount(3, 1);
  EXPECT_EQ(leaf->GetLeadCount(3), 4);
  EXPECT_EQ(leaf->GetTrailCount(3), 1);
  EXPECT_EQ(leaf->GetLeadCount(1), 0);
  EXPECT_EQ(leaf->GetEntryKey(1)[0], 1);
  EXPECT_EQ(leaf->GetEntryKey(3)[0], 3);

  // A leaf has no counts to set; an inner page has them for its entries only.
  leaf->SetEntryRecordCount(1, 50);
  leaf->DecEntryRecordCount(1);
  EXPECT_EQ(leaf->GetEntryRecordCount(1), 1);
  std::unique_ptr<TPage> inner = file->CreatePage(0);
  inner->SetPageType(kPageInner);
  std::int32_t at = 0;
  inner->InsertEntry(key.data(), at);
  inner->SetEntryRecordCount(1, 10);
  // With one entry, 0 and 2 are the numbers next to it. The later total of 11 shows that none of
  // these calls reached entry 1.
  for (std::int32_t n : {0, 2}) {
    inner->SetEntryRecordCount(n, 99);
    inner->IncEntryRecordCount(n);
    inner->DecEntryRecordCount(n);
    EXPECT_EQ(inner->GetEntryRecordCount(n), 0) << n;
  }
  // 10 + 1 + 1 - 1 = 11.
  inner->IncEntryRecordCount(1);
  inner->IncEntryRecordCount(1);
  inner->DecEntryRecordCount(1);
  EXPECT_EQ(inner->GetEntryRecordCount(1), 11);
  EXPECT_EQ(inner->GetTotalRecordCount(), 11);
  EXPECT_FALSE(inner->IsOverfull());
  EXPECT_NO_THROW(inner->CheckInvariants());
}

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(IndexFileTest, FullTextSlotIsWrittenWithoutSecondaries) {
  {
    auto file = NewFile();
    file->CreateFile();
    // SetIndexDescriptor puts the index into slot 31 directly, so the secondary count stays 0 and
    // slots 1 to 30 remain empty.
    file->SetIndexDescriptor(kFullTextSlot, FullTextIndex());
    file->WriteHeader(true);
    file->Close();
  }
  const std::vector<std::uint8_t> bytes = ReadBytes(path_);
  ASSERT_EQ(bytes.size(), 25088u);
  // Slot 31 starts at 512 + 23808 = 24320. A descriptor begins with the length of its name, 8
  // here, followed by the characters.
  const std::size_t slot31 = 512 + 31 * 768;
  EXPECT_EQ(bytes[slot31], 8);
  EXPECT_EQ(std::string(bytes.begin() + slot31 + 1, bytes.begin() + slot31 + 9), "Sys Text");
  EXPECT_TRUE(std::all_of(bytes.begin() + 512 + 768, bytes.begin() + slot31,
                          [](std::uint8_t b) { return b == 0; }));
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetIndexDescriptor(kFullTextSlot), FullTextIndex());
  // No primary index was set, so the default one was written to slot 0 and is recognised as such
  // on opening.
  EXPECT_TRUE(file->HasDefaultPrimary());
  file->Close();
}

TEST_F(IndexFileTest, ThirtyFirstSecondaryIndexIsRefused) {
  auto file = NewFile();
  file->CreateFile();
  // Slot 0 is the primary and slot 31 the full-text index, which leaves 1 to 30 for secondaries.
  // AddSecondaryIndex returns the slot it used.
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(file->AddSecondaryIndex(Index("Idx" + std::to_string(i), {kCode}, false)),
              static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(EngineErrorOf([&] { file->AddSecondaryIndex(Index("Idx31", {kCode}, false)); }),
            KORVEL_INDEXLIMIT);
  EXPECT_EQ(file->GetSecondaryCount(), 30);
  // The same object is closed and opened again, so descriptor 30 is read from the file.
  file->WriteHeader(true);
  file->Close();
  file->Open();
  EXPECT_EQ(file->GetIndexDescriptor(30).Name, "Idx30");
  file->Close();
}

TEST_F(IndexFileTest, SecondaryIndexDefinitionsAreChecked) {
  auto file = NewFile();
  file->CreateFile();
  file->AddSecondaryIndex(Index("ByName", {kName}, false));
  // Both start as valid descriptors with one field spoiled: 129 key fields are one over the limit,
  // and 3 is not the 16 bytes a non-unique key on Code takes.
  IndexDescriptor tooManyFields = Index("Many", {kCode}, false);
  tooManyFields.KeyFieldCount = 129;
  IndexDescriptor wrongSize = Index("Sized", {kCode}, false);
  wrongSize.KeySize = 3;
  // Each refused index has one expected code. " ByName " fails for its blanks and not as a
  // duplicate, so the name itself is checked before it is compared. "TooWide" needs 202 + 202 =
  // 404 bytes, while a third of the 1011-byte payload is 337.
  const struct {
    IndexDescriptor index;
    ErrorCode code;
  } cases[] = {
      {Index("", {kCode}, false), KORVEL_INDEXNAMEREQUIRED},
      {Index("   ", {kCode}, false), KORVEL_INDEXNAMEREQUIRED},
      {Index("9lives", {kCode}, false), KORVEL_INVALIDINDEXNAME},
      {Index(std::string(61, 'x'), {kCode}, false), KORVEL_INVALIDINDEXNAME},
      {Index("byname", {kCode}, false), KORVEL_INDEXEXISTS},
      {Index(" ByName ", {kCode}, false), KORVEL_INVALIDINDEXNAME},
      {Index("OnMemo", {kNotes}, false), KORVEL_SEARCHCOLREQD},
      {tooManyFields, KORVEL_INDEXLIMIT},
      {Index("TooWide", {kWide, kWider}, false), KORVEL_INDEXLIMIT},  // 404 > 1011 / 3
      {Index("Unknown", {42}, false), KORVEL_INVALIDIDXDESC},
      {wrongSize, KORVEL_INVALIDIDXDESC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.index.Name + "'");
    // The exception is caught here and not through EngineErrorOf, because its index, table and
    // database names are checked too.
    try {
      file->AddSecondaryIndex(c.index);
      ADD_FAILURE() << "accepted";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      // The error names the refused index and its table, whichever check
      // refused it.
      EXPECT_EQ(error.ErrorIndexName(), c.index.Name);
      EXPECT_EQ(error.ErrorTableName(), "Claim");
      EXPECT_EQ(error.ErrorDatabaseName(), "Data");
    }
  }
  // None of the refused definitions may have been counted.
  EXPECT_EQ(file->GetSecondaryCount(), 1);
  // A name used under other letter case or blanks is found.
  EXPECT_TRUE(file->IndexNameExists("  BYNAME"));
  EXPECT_FALSE(file->IndexNameExists("ByCode"));
  // Every letter counts, the last one too; only blanks around are dropped.
  const std::pair<const char*, bool> names[] = {
      {"ByName", true},   {"byname  ", true}, {"ByNamf", false}, {"ByNam", false},
      {"ByNamee", false}, {"B", false},       {" ", false},      {"yName", false},
  };
  for (const auto& [name, exists] : names) EXPECT_EQ(file->IndexNameExists(name), exists) << name;
  // Differs from "ByName" in the last letter alone and is accepted as a new index.
  file->AddSecondaryIndex(Index("ByNamf", {kCode}, false));
  EXPECT_EQ(file->GetSecondaryCount(), 2);
  EXPECT_TRUE(file->IndexNameExists("BYNAMF "));
}

// Every key-field slot may be used; the count must match the fields listed.
TEST_F(IndexFileTest, IndexUsingEveryKeyFieldSlot) {
  // 128 such fields take 384 key bytes. A third of the payload is 337 on a 1024-byte page and 678
  // on a 2048-byte page, hence the larger page.
  constexpr std::int16_t kFlag = 8;  // boolean: 3 key bytes, 128 of them fit a 2 KB page
  table_.pageSize = 2048;
  table_.fields.push_back(Field(kFlag, "Flag", field_type::kBoolean));
  table_file_test::LayOut(table_.fields);
  // The same field number is repeated, so one field can fill all the slots.
  const std::vector<std::int16_t> all(kMaxKeyFields, kFlag);
  const std::vector<std::int16_t> allButOne(kMaxKeyFields - 1, kFlag);
  // listed is what the key-field slots hold and keyFieldCount what the descriptor claims. They are
  // set apart from each other so that the claim can be one too low or one too high; NoKeyCounts
  // must make no difference to the result.
  const struct {
    const char* name;
    const std::vector<std::int16_t>* listed;
    std::uint32_t keyFieldCount;
    bool noKeyCounts;
    ErrorCode expected;
  } cases[] = {
      {"Full", &all, kMaxKeyFields, false, KORVEL_NONE},
      {"FullNoCounts", &all, kMaxKeyFields, true, KORVEL_NONE},
      {"CountTooLow", &all, kMaxKeyFields - 1, false, KORVEL_INVALIDIDXDESC},
      {"CountTooLowNoCounts", &all, kMaxKeyFields - 1, true, KORVEL_INVALIDIDXDESC},
      {"CountTooHigh", &allButOne, kMaxKeyFields, false, KORVEL_INVALIDIDXDESC},
      {"OneShort", &allButOne, kMaxKeyFields - 1, true, KORVEL_NONE},
  };
  auto file = NewFile();
  file->CreateFile();
  std::uint8_t added = 0;
  for (const auto& c : cases) {
    IndexDescriptor index = Index(c.name, *c.listed, true);
    // MakeIndex has set the count from the list, and this replaces it while the key size stays
    // that of the listed fields.
    index.KeyFieldCount = static_cast<std::uint8_t>(c.keyFieldCount);
    index.NoKeyCounts = c.noKeyCounts;
    EXPECT_EQ(EngineErrorOf([&] { file->AddSecondaryIndex(index); }), c.expected) << c.name;
    if (c.expected == KORVEL_NONE) {
      ++added;
      // Accepted indexes take the slots in turn, so the running count is also the slot of the
      // latest one.
      EXPECT_EQ(file->GetIndexDescriptor(added), index) << c.name;
    }
  }
  EXPECT_EQ(file->GetSecondaryCount(), added);
}

TEST_F(IndexFileTest, PrimaryIndexIsDefinedOnce) {
  auto file = NewFile();
  file->CreateFile();
  EXPECT_TRUE(file->HasDefaultPrimary());
  IndexDescriptor primary = Index("PK", {kCode, kId}, false);
  // A non-unique descriptor would hold 21 here. The size is set to 12 + 5 = 17, which is right for
  // the unique index the primary becomes.
  primary.KeySize = 12 + 5;  // unique is forced: no suffix
  file->SetPrimaryIndex(primary);
  // The stored descriptor is not the one passed in: it is made unique and the name "PK" is
  // dropped.
  EXPECT_TRUE(file->GetIndexDescriptor(0).Unique);
  EXPECT_TRUE(file->GetIndexDescriptor(0).Name.empty());
  EXPECT_EQ(EngineErrorOf([&] { file->SetPrimaryIndex(Index("", {kId}, true)); }),
            KORVEL_PRIMARYKEYREDEFINE);
  // Deleting the descriptor of slot 0 makes a new definition possible. The BLOB field then makes
  // that one fail, and the slot is left with the default primary.
  EXPECT_EQ(EngineErrorOf([&] {
              file->DeleteIndexDescriptor(0, false);
              file->SetPrimaryIndex(Index("", {kNotes}, true));
            }),
            KORVEL_SEARCHCOLREQD);
  EXPECT_TRUE(file->HasDefaultPrimary());
}

// A new secondary index changes the header's count: written as the other
// header changes are, it is what a fresh opener of the file reads.
TEST_F(IndexFileTest, SecondaryCountReachesTheDiskAndAFreshOpener) {
  const struct {
    const char* what;
    std::vector<const char*> added;
  } cases[] = {
      {"one more", {"Second"}},
      {"three more", {"Second", "Third", "Fourth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Creates the file anew for each case, so both start with "ByName" as the one secondary.
    CreateStandard();
    const std::uint8_t expected = static_cast<std::uint8_t>(1 + c.added.size());
    {
      auto file = NewFile();
      file->Open();
      ASSERT_EQ(file->GetSecondaryCount(), 1);
      for (const char* name : c.added) file->AddSecondaryIndex(Index(name, {kCode}, false));
      // Adding an index has to mark the header as changed, or the unforced WriteHeader below would
      // skip it.
      EXPECT_TRUE(file->HeaderIsChanged());
      file->WriteIndexDescriptors(false);
      EXPECT_TRUE(file->WriteHeader(false));
      file->Close();
    }
    // Read straight from the file, so the count cannot come from the memory of the object that
    // wrote it.
    EXPECT_EQ(ReadBytes(path_)[index_header_offset::kSecondaryCount], expected);
    auto file = NewFile();
    file->Open();
    EXPECT_EQ(file->GetSecondaryCount(), expected);
    // Indexes are added in the next free slot, so the highest slot holds the last name.
    EXPECT_EQ(file->GetIndexDescriptor(expected).Name, c.added.back());
    file->Close();
  }
}

TEST_F(IndexFileTest, DeletingASecondaryMovesTheLaterSlotsDown) {
  auto file = NewFile();
  file->CreateFile();
  for (const char* name : {"A", "B", "C"}) file->AddSecondaryIndex(Index(name, {kCode}, false));
  file->SetRootPage(1, 0);
  file->SetRootPage(3, 0);
  // With remove set, the slot is closed up: "C" moves from slot 3 to 2 and slot 3 is left empty.
  file->DeleteIndexDescriptor(2, true);
  EXPECT_EQ(file->GetSecondaryCount(), 2);
  EXPECT_EQ(file->GetIndexDescriptor(1).Name, "A");
  EXPECT_EQ(file->GetIndexDescriptor(2).Name, "C");
  EXPECT_TRUE(file->GetIndexDescriptor(3).IsEmpty());
  EXPECT_FALSE(file->IndexNameExists("B"));
  // Without remove only the tree goes.
  file->DeleteIndexDescriptor(1, false);
  EXPECT_EQ(file->GetSecondaryCount(), 2);
  EXPECT_EQ(file->GetIndexDescriptor(1).Name, "A");
}

// ---------------------------------------------------------------------------
// Corrupted files

struct Corruption {
  const char* what;
  // Works on a copy of the whole file and may also shorten it, as the cut cases do.
  std::function<void(std::vector<std::uint8_t>&)> damage;
  ErrorCode expected;
};

// Offsets are absolute file positions, and all the value's bytes must lie inside the vector;
// nothing here checks that.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t value) {
  le::StoreI32(&bytes[at], value);
}
void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  le::Store16(&bytes[at], value);
}

// Fields of a descriptor are addressed from its slot's start: the name length at 0, key size at
// 61, unique flag at 128, compression at 129, key field count at 130, and the 2-byte field numbers
// from 259 on.
constexpr std::size_t kSlot0 = 512;
constexpr std::size_t kSlot1 = 512 + 768;
constexpr std::size_t kSlot31 = 512 + 31 * 768;

TEST_F(IndexFileTest, CorruptedHeadersAndDescriptorsRaiseOnOpen) {
  {
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    file->AddSecondaryIndex(Index("ByName", {kName}, false, kPackFull));
    file->SetIndexDescriptor(kFullTextSlot, FullTextIndex());
    // Pages 1 and 2 are the roots of slots 0 and 1, and the next page number is 3. The cases below
    // lean on this: a root or free head of 3 is the first value outside the file.
    AppendLeaf(*file, 0, 2, 1);
    AppendLeaf(*file, 1, 2, 1);
    file->SetRootPage(0, 1);
    file->SetRootPage(1, 2);
    file->Close();
  }
  const std::vector<std::uint8_t> good = ReadBytes(path_);
  // In the header the version is at 8, the digest at 9, the free chain head at 25, the next page
  // number at 29 and the secondary count at 33. The 32 root pages start at 34 and the parameter
  // pages at 162, 4 bytes each.
  const Corruption cases[] = {
      {"version 5", [](auto& b) { b[8] = 5; }, KORVEL_OLDVERSION},
      {"version 0", [](auto& b) { b[8] = 0; }, KORVEL_OLDVERSION},
      {"first 512 bytes zeroed", [](auto& b) { std::fill_n(b.begin(), 512, 0); },
       KORVEL_HEADERCORRUPT},
      {"version 7", [](auto& b) { b[8] = 7; }, KORVEL_BADSIGNATURE},
      {"digest", [](auto& b) { b[12] ^= 1; }, KORVEL_BADSIGNATURE},
      {"secondary count 31", [](auto& b) { b[33] = 31; }, KORVEL_HEADERCORRUPT},
      {"secondary count 255", [](auto& b) { b[33] = 255; }, KORVEL_HEADERCORRUPT},
      {"secondary count 2", [](auto& b) { b[33] = 2; }, KORVEL_HEADERCORRUPT},
      {"next page 0", [](auto& b) { Put32(b, 29, 0); }, KORVEL_HEADERCORRUPT},
      {"next page negative", [](auto& b) { Put32(b, 29, -5); }, KORVEL_HEADERCORRUPT},
      {"more pages than the file holds", [](auto& b) { Put32(b, 29, 4); }, KORVEL_HEADERCORRUPT},
      {"next page huge", [](auto& b) { Put32(b, 29, 0x7FFFFFFF); }, KORVEL_HEADERCORRUPT},
      {"free head beyond", [](auto& b) { Put32(b, 25, 3); }, KORVEL_HEADERCORRUPT},
      {"free head negative", [](auto& b) { Put32(b, 25, -1); }, KORVEL_HEADERCORRUPT},
      {"root beyond", [](auto& b) { Put32(b, 34 + 4 * 1, 3); }, KORVEL_HEADERCORRUPT},
      {"root of unused slot", [](auto& b) { Put32(b, 34 + 4 * 7, 9); }, KORVEL_HEADERCORRUPT},
      {"parameter page", [](auto& b) { Put32(b, 162 + 4 * 31, -2); }, KORVEL_HEADERCORRUPT},
      {"key size off by one", [](auto& b) { Put16(b, kSlot1 + 61, 27); }, KORVEL_HEADERCORRUPT},
      {"key size 0", [](auto& b) { Put16(b, kSlot0 + 61, 0); }, KORVEL_HEADERCORRUPT},
      {"key size huge", [](auto& b) { Put16(b, kSlot1 + 61, 60000); }, KORVEL_HEADERCORRUPT},
      {"key field count 0", [](auto& b) { b[kSlot1 + 130] = 0; }, KORVEL_HEADERCORRUPT},
      {"key field count 200", [](auto& b) { b[kSlot1 + 130] = 200; }, KORVEL_HEADERCORRUPT},
      {"key field gap",
       [](auto& b) {
         // Key field n lies at 259 + 2 * (n - 1). This fills the third place and leaves the second
         // empty while the count says 2.
         b[kSlot1 + 130] = 2;
         Put16(b, kSlot1 + 263, 4);
       },
       KORVEL_HEADERCORRUPT},
      {"unknown key field", [](auto& b) { Put16(b, kSlot1 + 259, 99); }, KORVEL_HEADERCORRUPT},
      {"BLOB key field", [](auto& b) { Put16(b, kSlot1 + 259, kNotes); }, KORVEL_HEADERCORRUPT},
      {"compression 4", [](auto& b) { b[kSlot1 + 129] = 4; }, KORVEL_HEADERCORRUPT},
      {"name length 200", [](auto& b) { b[kSlot1] = 200; }, KORVEL_HEADERCORRUPT},
      {"primary named",
       [](auto& b) {
         // Length 1 and the letter P: a well-formed name, refused because the primary index must
         // have none.
         b[kSlot0] = 1;
         b[kSlot0 + 1] = 'P';
       },
       KORVEL_HEADERCORRUPT},
      {"primary not unique", [](auto& b) { b[kSlot0 + 128] = 0; }, KORVEL_HEADERCORRUPT},
      {"secondary unnamed", [](auto& b) { b[kSlot1] = 0; }, KORVEL_HEADERCORRUPT},
      {"full text key size", [](auto& b) { Put16(b, kSlot31 + 61, 67); }, KORVEL_HEADERCORRUPT},
      {"full text name", [](auto& b) { b[kSlot31 + 1] = 'X'; }, KORVEL_HEADERCORRUPT},
      {"full text on a number", [](auto& b) { Put16(b, kSlot31 + 259, kId); },
       KORVEL_HEADERCORRUPT},
      {"cut inside the descriptors", [](auto& b) { b.resize(20000); }, KORVEL_READERR},
      {"cut inside the header", [](auto& b) { b.resize(100); }, KORVEL_READERR},
      {"cut inside the pages", [](auto& b) { b.resize(25088 + 1500); }, KORVEL_HEADERCORRUPT},
  };
  // Each case starts from the good bytes, so one damage cannot hide another. A refused Open must
  // also leave the file object closed.
  for (const Corruption& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    WriteBytes(path_, bytes);
    auto file = NewFile();
    EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), c.expected) << c.what;
    EXPECT_FALSE(file->IsOpen()) << c.what;
  }
  // The table's page size is checked too.
  WriteBytes(path_, good);
  // 1023 and 16385 are close to the ends of the accepted sizes. Opening reports such a size as
  // corruption, creating reports it as a limit.
  for (std::int32_t size : {0, 512, 1023, 16385, 32768}) {
    table_.pageSize = size;
    auto file = NewFile();
    EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT) << size;
    EXPECT_EQ(EngineErrorOf([&] { file->CreateFile(); }), KORVEL_INDEXLIMIT) << size;
  }
  table_.pageSize = 1024;
  // With the page size back at 1024 the good file opens, so the refusals came from the damage and
  // the sizes, and the refused CreateFile calls left the file usable.
  auto file = NewFile();
  file->Open();
  file->Close();
}

// Pages are checked when they are read, not when the file is opened, so Open succeeds in each case
// and GetPage raises.
TEST_F(IndexFileTest, CorruptedPagesRaiseOnRead) {
  {
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    file->AddSecondaryIndex(Index("Full", {kName}, false, kPackFull));
    AppendRootInner(*file);  // page 1, over pages 2 and 3
    AppendLeaf(*file, 0, 2, 1);  // page 2
    AppendLeaf(*file, 1, 5, 1);  // page 3: a compressed leaf of slot 1
    file->Close();
  }
  const std::vector<std::uint8_t> good = ReadBytes(path_);
  // Page n starts at 25088 + (n - 1) * 1024, and its entries 13 bytes later. Page 3 is thus at
  // 27136 and its entry area at 27149.
  constexpr std::size_t kPage1 = 25088;
  constexpr std::size_t kPage3 = 25088 + 2 * 1024;
  constexpr std::size_t kArea3 = kPage3 + 13;
  // Offsets inside a page: type at 0, entry count at 1, prior page at 3, next page at 7, packed
  // size at 11, entries from 13. In an inner entry of slot 0 the link follows the 5 key bytes and
  // the record count follows the link, at 9.
  const struct {
    const char* what;
    std::int32_t page;
    std::uint8_t slot;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  } cases[] = {
      {"page type 5", 3, 1, [](auto& b) { b[kPage3] = 5; }},
      {"page type 255", 1, 0, [](auto& b) { b[kPage1] = 255; }},
      {"entry count 65535", 3, 1, [](auto& b) { Put16(b, kPage3 + 1, 65535); }},
      {"entry count past capacity", 1, 0, [](auto& b) { Put16(b, kPage1 + 1, 200); }},
      {"one entry too many", 3, 1, [](auto& b) { Put16(b, kPage3 + 1, 6); }},
      {"packed size beyond the payload", 3, 1, [](auto& b) { Put16(b, kPage3 + 11, 2000); }},
      {"packed size short", 3, 1,
       [](auto& b) { Put16(b, kPage3 + 11, le::Load16(&b[kPage3 + 11]) - 1); }},
      // Entry 2 starts after entry 1's 12 packed bytes.
      {"lead beyond the key", 3, 1, [](auto& b) { b[kArea3 + 12] = 250; }},
      {"trail beyond the key", 3, 1, [](auto& b) { b[kArea3 + 1] = 254; }},
      {"prior sibling beyond", 3, 1, [](auto& b) { Put32(b, kPage3 + 3, 4); }},
      {"next sibling negative", 1, 0, [](auto& b) { Put32(b, kPage1 + 7, -1); }},
      {"child link 0", 1, 0, [](auto& b) { Put32(b, kPage1 + 13 + 5, 0); }},
      {"child link beyond", 1, 0, [](auto& b) { Put32(b, kPage1 + 13 + 5, 7); }},
      {"negative key count", 1, 0, [](auto& b) { Put32(b, kPage1 + 13 + 9, -3); }},
      {"record link beyond", 2, 0, [](auto& b) { Put32(b, 25088 + 1024 + 13 + 5, 100001); }},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    WriteBytes(path_, bytes);
    auto file = NewFile();
    file->Open();
    TPage* page = nullptr;
    EXPECT_EQ(EngineErrorOf([&] { file->GetPage(nullptr, c.slot, c.page, page); }),
              KORVEL_INDEXCORRUPT)
        << c.what;
    // A page that failed its checks must not stay among the buffers, or the next GetPage could
    // hand it out unchecked.
    EXPECT_EQ(file->FindCached(c.page), nullptr) << c.what;
    // The other pages are still there.
    const std::int32_t other = c.page == 2 ? 3 : 2;
    ASSERT_TRUE(file->GetPage(nullptr, other == 2 ? 0 : 1, other, page)) << c.what;
    file->ReleasePage(page);
    file->Close();
  }
}

// Counts of records below inner entries come from the file as any int32
// that is not negative: counting up or down stops at the ends of the int32
// range, and so does the sum before an entry number at either end.
TEST_F(IndexFileTest, RecordCountsStayWithinTheirRange) {
  {
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    AppendRootInner(*file);  // page 1, over the leaves 2 and 3
    AppendLeaf(*file, 0, 2, 1);
    AppendLeaf(*file, 0, 2, 3);
    file->Close();
  }
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  // Page header 13, key 5 and link 4 put the count 22 bytes into page 1.
  Put32(bytes, 25088 + 13 + 5 + 4, kMax);  // the count of entry 1
  WriteBytes(path_, bytes);

  auto file = NewFile();
  file->Open();
  TPage* inner = nullptr;
  ASSERT_TRUE(file->GetPage(nullptr, 0, 1, inner));
  ASSERT_EQ(inner->GetEntryRecordCount(1), kMax);
  // Set in memory, because a negative count in the file would be refused when the page is read.
  inner->SetEntryRecordCount(2, kMin);
  // The order counts: each entry is first pushed against its end of the range, where it must stay,
  // and then moved one step back from it.
  const struct {
    const char* what;
    void (TPage::*step)(std::int32_t);
    std::int32_t entry;
    std::int32_t expected;
  } steps[] = {
      {"up at the top", &TPage::IncEntryRecordCount, 1, kMax},
      {"down from the top", &TPage::DecEntryRecordCount, 1, kMax - 1},
      {"down at the bottom", &TPage::DecEntryRecordCount, 2, kMin},
      {"up from the bottom", &TPage::IncEntryRecordCount, 2, kMin + 1},
  };
  for (const auto& s : steps) {
    (inner->*s.step)(s.entry);
    EXPECT_EQ(inner->GetEntryRecordCount(s.entry), s.expected) << s.what;
  }

  TPage* leaf = nullptr;
  ASSERT_TRUE(file->GetPage(nullptr, 0, 2, leaf));
  // After the steps the counts are 2147483646 and -2147483647, so the sum is -1. It is formed in
  // 64 bits, since a page of large counts can exceed the 32-bit range.
  const std::int64_t sum = std::int64_t{kMax - 1} + std::int64_t{kMin + 1};
  // An inner page adds up the counts of the entries before n and stops at its last entry. A leaf
  // works from the number alone: n - 1 but never below 0, so even a number far past its two
  // entries gives n - 1.
  const struct {
    TPage* page;
    std::int32_t n;
    std::int64_t expected;
  } before[] = {
      {inner, kMin, 0}, {inner, 0, 0}, {inner, 2, kMax - 1}, {inner, kMax, sum},
      {leaf, kMin, 0},  {leaf, 1, 0},  {leaf, 3, 2},         {leaf, kMax, kMax - 1},
  };
  for (const auto& b : before) {
    EXPECT_EQ(b.page->GetRecordsBefore(b.n), b.expected)
        << (b.page == inner ? "inner " : "leaf ") << b.n;
  }
  EXPECT_EQ(inner->GetTotalRecordCount(), sum);
  file->ReleasePage(leaf);
  file->ReleasePage(inner);
  // The changed counts served this test alone, so they are dropped before the file is closed.
  file->DiscardBuffers();
  file->Close();
}

// A file opened for repair has descriptors nobody has checked: a key size
// near 65535 must not let a page's entry area outgrow what a buffer can
// size (the area is count x (K + 10) bytes), however the count is set.
TEST_F(IndexFileTest, UncheckedKeySizeCannotOverrunAPage) {
  CreateStandard();
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  Put16(bytes, kSlot1 + 61, 60000);  // key size of "ByName"
  // Page 1: a parameter page whose entry count means nothing.
  bytes.resize(25088 + 1024, 0);
  bytes[25088] = kPageParams;
  Put16(bytes, 25088 + 1, 65535);
  Put32(bytes, 29, 2);  // next page number
  WriteBytes(path_, bytes);

  auto file = NewFile();
  EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT);
  // A plain Open refuses the key size, while OpenForRepair takes the descriptor as it stands, and
  // 60000 reaches the pages.
  file->OpenForRepair();
  ASSERT_EQ(file->GetIndexDescriptor(1).KeySize, 60000);
  std::unique_ptr<TPage> fresh = file->CreatePage(1);
  fresh->SetPageType(kPageLeaf);
  TPage* params = nullptr;
  ASSERT_TRUE(file->GetPage(nullptr, 1, 1, params));
  ASSERT_EQ(params->GetPageType(), kPageParams);
  // Both ways to make the area grow are tried: raising the count on a leaf, and turning a page
  // with a stored count of 65535 into a leaf. 65535 x 60010 is 3932755350 bytes, beyond the range
  // of an int32. type and count are the values that must still hold afterwards.
  const struct {
    const char* what;
    std::function<void()> change;
    TPage* page;
    std::uint8_t type;
    std::uint16_t count;
  } cases[] = {
      {"key count", [&] { fresh->SetKeyCount(65535); }, fresh.get(), kPageLeaf, 0},
      {"parameter page becomes a leaf", [&] { params->SetPageType(kPageLeaf); }, params,
       kPageParams, 65535},
  };
  for (const auto& c : cases) {
    // Taken before the change, so that the comparison shows the area was not resized ahead of the
    // refusal.
    const std::int32_t size = c.page->DataSize();
    EXPECT_EQ(EngineErrorOf(c.change), KORVEL_INDEXCORRUPT) << c.what;
    // Refused before anything changed.
    EXPECT_EQ(c.page->GetPageType(), c.type) << c.what;
    EXPECT_EQ(c.page->GetKeyCount(), c.count) << c.what;
    EXPECT_EQ(c.page->DataSize(), size) << c.what;
  }
  // A count that fits is still taken.
  fresh->SetKeyCount(2);
  // 2 x (60000 + 10) = 120020 bytes: the key size alone is no reason to refuse.
  EXPECT_EQ(fresh->DataSize(), 2 * 60010);
  file->ReleasePage(params);
  file->DiscardBuffers();
  file->Close();
}

// ---------------------------------------------------------------------------
// Durability: what the header publishes reaches the disk first

TEST_F(IndexFileTest, PagesAndDescriptorsReachTheDiskBeforeTheHeader) {
  CreateStandard();
  {
    auto file = NewFile();
    file->Open();
    AppendLeaf(*file, 0, 2, 1);
    file->Close();
  }
  // Runs all four combinations, with and without forced flushing and with and without a changed
  // descriptor, because the descriptor block is written just when it changed.
  for (bool force : {true, false}) {
    for (bool newIndex : {false, true}) {
      SCOPED_TRACE(std::string(force ? "forced" : "not forced") +
                   (newIndex ? ", new index" : ", pages only"));
      // Starts from the bytes of the real file each time, so no combination sees the changes of an
      // earlier one.
      RecordingFile disk(engine_, ReadBytes(path_));
      table_.forceFlush = force;
      TIndexFile file(engine_, table_, table_);
      // Hands the recording file over before Open, so the writes and flushes of this object end up
      // in its event list.
      file.OpenShared(disk, false);
      file.Open();
      TPage* page = nullptr;
      ASSERT_TRUE(file.GetPage(nullptr, 0, 1, page));
      // A changed old page and a new page are both needed: the first checks plain rewriting, the
      // second that the header does not count a page which is not written yet.
      page->SetEntryLink(1, 9);
      file.ReleasePage(page);
      AppendLeaf(file, 0, 1, 3);  // page 2, a new page the header must count
      file.SetRootPage(0, 2);
      if (newIndex) file.AddSecondaryIndex(Index("ByCode", {kCode}, true));
      // Drops what opening left in the list, so that the positions below concern the flush alone.
      disk.Events().clear();

      // The table's flush: buffers, then the header (which writes changed
      // descriptors before itself), then the descriptors (nothing left).
      file.WriteDirtyBuffers(false);
      file.WriteHeader(false);
      EXPECT_FALSE(file.WriteIndexDescriptors(false));

      const auto& events = disk.Events();
      // An event of kind 'w' is a write and 'f' a flush; the header is the one block at offset 0.
      auto isHeader = [](const auto& e) { return e.kind == 'w' && e.offset == 0; };
      auto header = std::find_if(events.begin(), events.end(), isHeader);
      ASSERT_NE(header, events.end());
      EXPECT_EQ(std::count_if(events.begin(), events.end(), isHeader), 1);
      // Everything else was written before the header...
      for (auto e = header + 1; e != events.end(); ++e) EXPECT_EQ(e->kind, 'f');
      auto lastPage = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
        return e.kind == 'w' && e.offset >= 25088;
      });
      ASSERT_NE(lastPage, events.rend());
      // base() of a reverse iterator points one past its element, so one is taken off to get the
      // position of the last page write.
      EXPECT_LT(lastPage.base() - 1 - events.begin(), header - events.begin());
      // The descriptors start at offset 512, and a write there must come before the header exactly
      // when an index was added.
      EXPECT_EQ(std::any_of(events.begin(), header,
                            [](const auto& e) { return e.kind == 'w' && e.offset == 512; }),
                newIndex);
      if (force) {
        // ...and reached the disk before it: a flush lies between the last
        // page or descriptor write and the header; the header is flushed.
        auto lastData = std::find_if(std::make_reverse_iterator(header), events.rend(),
                                     [](const auto& e) { return e.kind == 'w'; });
        // Without a write before the header the range checked next would mean nothing.
        ASSERT_NE(lastData, events.rend());
        EXPECT_TRUE(
            std::any_of(lastData.base(), header, [](const auto& e) { return e.kind == 'f'; }));
        // The last event has to be the flush that carries the header itself to the disk.
        EXPECT_EQ(events.back().kind, 'f');
      } else {
        EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                                 [](const auto& e) { return e.kind == 'f'; }));
      }
      file.Close();
    }
  }
}

TEST_F(IndexFileTest, CloseWritesPagesDescriptorsThenHeader) {
  CreateStandard();
  RecordingFile disk(engine_, ReadBytes(path_));
  table_.forceFlush = true;
  {
    // The scope ends the object before its output is examined.
    TIndexFile file(engine_, table_, table_);
    file.OpenShared(disk, false);
    file.Open();
    AppendLeaf(file, 1, 3, 1);
    file.SetRootPage(1, 1);
    file.AddSecondaryIndex(Index("ByCode", {kCode}, true));
    disk.Events().clear();
    file.Close();
  }
  const auto& events = disk.Events();
  std::vector<std::int64_t> writes;
  for (const auto& e : events) {
    if (e.kind == 'w') writes.push_back(e.offset);
  }
  // Page 1, the descriptors in one write, then the header: a header that reached the file first
  // could name a root page or an index that is not there yet.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], 25088);
  EXPECT_EQ(writes[1], 512);
  EXPECT_EQ(writes[2], 0);
  // Opened again, the file has it all.
  WriteBytes(path_, disk.Bytes());
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetRootPage(1), 1);
  EXPECT_EQ(file->GetIndexDescriptor(2).Name, "ByCode");
  file->Close();
}

// ---------------------------------------------------------------------------
// Header life

TEST_F(IndexFileTest, HeaderCounterAndChangesSeenByAnotherOpener) {
  // Two objects share one file here. HeaderIsChanged tells of an object's own unwritten changes;
  // HeaderChanged looks for changes another opener has written.
  CreateStandard();
  auto writer = NewFile();
  auto reader = NewFile();
  writer->Open();
  reader->Open();
  const std::int32_t before = writer->GetUpdateCounter();
  writer->SetFreePage(0);
  EXPECT_FALSE(writer->WriteHeader(false));  // nothing changed
  writer->SetRootPage(3, 0);
  EXPECT_FALSE(writer->HeaderIsChanged());  // same value: no change
  // The writer has written nothing so far, so the reader must not see a change.
  EXPECT_FALSE(reader->HeaderChanged());
  writer->MarkHeaderChanged();
  EXPECT_TRUE(writer->WriteHeader(false));
  // Marking the change adds one to the counter and writing the header adds another.
  EXPECT_EQ(writer->GetUpdateCounter(), before + 2);
  // The first call finds the new counter and takes the header over, so the second has nothing new
  // to report, and the reader's counter then matches the writer's.
  EXPECT_TRUE(reader->HeaderChanged());
  EXPECT_FALSE(reader->HeaderChanged());
  EXPECT_EQ(reader->GetUpdateCounter(), before + 2);
  writer->Close();
  reader->Close();
}

// The counter only has to change: a file may hold any value, and the
// highest one wraps instead of overflowing.
TEST_F(IndexFileTest, UpdateCounterWrapsAtTheTopOfItsRange) {
  CreateStandard();
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  // The counter is the first field of the header, at offset 0. From 2147483647 the mark takes it
  // to -2147483648 and the write to -2147483647.
  le::StoreI32(&bytes[0], std::numeric_limits<std::int32_t>::max());
  WriteBytes(path_, bytes);
  auto file = NewFile();
  file->Open();
  file->MarkHeaderChanged();
  EXPECT_EQ(file->GetUpdateCounter(), std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(file->WriteHeader(false));
  EXPECT_EQ(file->GetUpdateCounter(), std::numeric_limits<std::int32_t>::min() + 1);
  file->Close();
  EXPECT_EQ(le::LoadI32(&ReadBytes(path_)[0]), std::numeric_limits<std::int32_t>::min() + 1);
}

TEST_F(IndexFileTest, FreePagesAndEmptyFile) {
  CreateStandard();
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetFreePage(), 1);  // no page: the next number
  AppendLeaf(*file, 0, 1, 1);
  AppendLeaf(*file, 0, 1, 1);
  // Two pages exist, so 2 is a page that can head the free chain, and it is offered before the
  // next new number.
  file->SetFreePage(2);
  EXPECT_EQ(file->GetFreePage(), 2);
  file->SetFreePage(3);  // the next number: the chain is empty
  EXPECT_EQ(file->GetHeader().Prefix.FreeChainHead, 0);
  EXPECT_TRUE(file->IsValidPage(2));
  // The next page number is 3, so 3 itself is not a page yet.
  EXPECT_FALSE(file->IsValidPage(3));
  file->SetRootPage(0, 1);
  file->SetParamsPage(kFullTextSlot, 2);
  // Pages, root and header are on disk before the file is emptied, so the size check below shows
  // that the pages were really cut off.
  file->WriteDirtyBuffers(false);
  file->WriteHeader(false);
  file->EmptyFile();
  EXPECT_EQ(file->GetBufferCount(), 0);
  // Root and parameter pages go back to 0, since the pages they named are gone. The index
  // definitions stay, as the reopen shows.
  EXPECT_EQ(file->GetRootPage(0), 0);
  EXPECT_EQ(file->GetParamsPage(kFullTextSlot), 0);
  EXPECT_EQ(file->GetUpdateCounter(), 0);
  file->Close();
  EXPECT_EQ(ReadBytes(path_).size(), 25088u);
  file->Open();
  EXPECT_EQ(file->GetIndexDescriptor(1).Name, "ByName");
  file->Close();
}

TEST_F(IndexFileTest, RemoteHeaderAndDescriptorsAreChecked) {
  // Feeds header and descriptors to ReadRemoteInfo from a reply, with no index file on disk, and
  // expects the checks that Open makes.
  IndexFileHeader header = NewIndexFileHeader(engine_.SignatureDigest());
  header.SecondaryCount = 1;
  // Next number 5 means four pages, so root page 4 is the last valid one and 5, used in badRoot,
  // the first that is not.
  header.Prefix.NextNumber = 5;
  header.RootPages[1] = 4;
  // Encodes a header or a descriptor into the block size it has on disk, 512 or 768 bytes.
  auto image = [](const auto& item, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    item.Encode(bytes.data());
    return bytes;
  };
  const std::vector<std::uint8_t> primary = image(Index("", {kId}, true), 768);
  const std::vector<std::uint8_t> byName = image(Index("ByName", {kName}, false), 768);
  // An empty descriptor, sent for the full-text slot.
  const std::vector<std::uint8_t> none(768, 0);
  {
    table_file_test::FakeReply reply;
    // The expected order is the header, the primary, as many secondaries as the header counts,
    // then the full-text slot.
    reply.params = {image(header, 512), primary, byName, none};
    TIndexFile file(engine_, table_, table_);
    file.ReadRemoteInfo(reply);
    EXPECT_EQ(file.GetRootPage(1), 4);
    EXPECT_EQ(file.GetIndexDescriptor(1).Name, "ByName");
    EXPECT_EQ(file.GetBufferCount(), 4);
  }
  IndexFileHeader tooMany = header;
  tooMany.SecondaryCount = 31;
  IndexFileHeader badRoot = header;
  badRoot.RootPages[0] = 5;
  IndexDescriptor wrongKey = Index("ByName", {kName}, false);
  wrongKey.KeySize = 2;
  // The first three replies have the right shape but wrong contents; the last three have the wrong
  // number of blocks or a block of the wrong size.
  const std::vector<std::vector<std::vector<std::uint8_t>>> replies = {
      {image(tooMany, 512), primary, byName, none},
      {image(badRoot, 512), primary, byName, none},
      {image(header, 512), primary, image(wrongKey, 768), none},
      {image(header, 512), primary, byName},                    // one descriptor short
      {std::vector<std::uint8_t>(511), primary, byName, none},  // header short
      {image(header, 512), std::vector<std::uint8_t>(800), byName, none},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    table_file_test::FakeReply reply;
    reply.params = replies[i];
    TIndexFile file(engine_, table_, table_);
    EXPECT_EQ(EngineErrorOf([&] { file.ReadRemoteInfo(reply); }), KORVEL_HEADERCORRUPT) << i;
  }
}

// ---------------------------------------------------------------------------
// Verify and repair

TEST_F(IndexFileTest, VerifyReportsAndRepairFixesHeaderFaults) {
  {
    auto file = NewFile();
    file->CreateFile();
    file->SetPrimaryIndex(Index("", {kId}, true));
    file->AddSecondaryIndex(Index("Good", {kName}, false));
    // The slots matter below, where each index is damaged by position: Good 1, Dup 2, dup2 3,
    // Sized 4 and Gone 5.
    file->AddSecondaryIndex(Index("Dup", {kCode}, true));
    file->AddSecondaryIndex(Index("dup2", {kCode, kId}, true));
    file->AddSecondaryIndex(Index("Sized", {kAmount}, true));
    file->AddSecondaryIndex(Index("Gone", {kCode}, true));
    file->SetIndexDescriptor(kFullTextSlot, FullTextIndex());
    AppendLeaf(*file, 0, 1, 1);
    file->Close();
  }
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  Put32(bytes, 25, 7);  // free head beyond the one page
  // kSlot1 + 768 * (n - 1) is slot n, so this is "Dup" in slot 2. A name is changed by its length
  // byte and its characters together.
  bytes[kSlot1 + 768 * 1] = 4;
  std::memcpy(&bytes[kSlot1 + 768 * 1 + 1], "9Dup", 4);  // bad first character
  bytes[kSlot1 + 768 * 2] = 4;
  // Differs from "Good" in letter case alone, which still counts as the same name.
  std::memcpy(&bytes[kSlot1 + 768 * 2 + 1], "GOOD", 4);  // duplicate of "Good"
  Put16(bytes, kSlot1 + 768 * 3 + 61, 77);               // stored key size of "Sized" wrong
  bytes[kSlot1 + 768 * 3 + 130] = 3;                     // and its field count
  // This was the one key field of "Gone", so losing it leaves the index with no key at all.
  Put16(bytes, kSlot1 + 768 * 4 + 259, 99);              // "Gone" keys on no field
  // The file has a single page, so 5 names none.
  Put32(bytes, 34 + 4 * 1, 5);                           // root of "Good" beyond
  Put16(bytes, kSlot31 + 61, 60);                        // full text broken
  WriteBytes(path_, bytes);

  auto file = NewFile();
  EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT);
  file->OpenForRepair();
  EXPECT_EQ(EngineErrorOf([&] { file->VerifyHeader(); }), KORVEL_HEADERCORRUPT);
  // A copy from before the first run, to show that verifying leaves the header alone.
  const IndexFileHeader header = file->GetHeader();
  EXPECT_FALSE(file->RepairFile(&table_, true));
  // The order is part of the check. "Gone" gives two lines, since a key with its one field unknown
  // also works out to size 0.
  const std::vector<std::string> expected = {
      "Invalid free index page pointer",
      "Invalid index name for index 9Dup",
      "Duplicate index name for index GOOD",
      "Invalid key size of 77 for index Sized",
      "Invalid key field count of 3 for index Sized",
      "Invalid field number 99 in index Gone",
      "Invalid key size of 0 for index Gone",
      "Invalid index definition for index Sys Text",
      "Invalid root page pointer for index Good",
  };
  EXPECT_EQ(table_.log, expected);
  // Verify only: nothing changed.
  EXPECT_EQ(file->GetHeader(), header);
  EXPECT_EQ(file->GetIndexDescriptor(1 + 1).Name, "9Dup");
  EXPECT_FALSE(file->HeaderIsChanged());

  table_.log.clear();
  // The result tells whether faults were found, so it is false even though they are now fixed; the
  // verifying run further down returns true.
  EXPECT_FALSE(file->RepairFile(&table_, false));
  ASSERT_EQ(table_.log.size(), expected.size());
  EXPECT_EQ(table_.log[0], "Invalid free index page pointer, error fixed");
  EXPECT_EQ(table_.log[5],
            "Invalid field number 99 in index Gone, error fixed and field removed from index");
  EXPECT_EQ(table_.log[6], "Invalid key size of 0 for index Gone, error fixed and index removed");
  file->VerifyHeader();
  EXPECT_EQ(file->GetSecondaryCount(), 4);  // "Gone" removed
  // A bad or duplicate name is mended by putting an underscore in front, which cures both the
  // leading digit and the clash with "Good".
  EXPECT_EQ(file->GetIndexDescriptor(2).Name, "_9Dup");
  EXPECT_EQ(file->GetIndexDescriptor(3).Name, "_GOOD");
  // Size and field count are worked out again from the one float field, replacing the damaged 77
  // and 3.
  EXPECT_EQ(file->GetIndexDescriptor(4).KeySize, 9);
  EXPECT_EQ(file->GetIndexDescriptor(4).KeyFieldCount, 1);
  // A broken full-text definition is not mended but removed, and the bad root pointer is reset to
  // 0.
  EXPECT_TRUE(file->GetIndexDescriptor(kFullTextSlot).IsEmpty());
  EXPECT_EQ(file->GetRootPage(1), 0);
  EXPECT_TRUE(file->RepairFile(&table_, true));
  // Closing writes the repaired header and descriptors, which the strict Open after it then reads.
  file->Close();

  file->Open();  // every check passes now
  EXPECT_EQ(file->GetIndexDescriptor(4).Name, "Sized");
  file->Close();
}

}  // namespace
}  // namespace korvel
