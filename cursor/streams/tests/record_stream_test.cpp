// Record streams through a table: round trips in each mode against a
// model, loads by name, old streams, bad streams that change nothing, and
// mode-2 applies whose record numbers are checked before anything changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "cursor/streams/record_stream_format.h"
#include "cursor/streams/tests/stream_fixture.h"
#include "storage/engine/data_engine.h"

namespace korvel::testing {
namespace {

// Saves tables to streams, loads them into other tables and compares rows, RecordIDs, hashes and
// file bytes. A round trip creates its tables by name, fills the source, takes a snapshot of its
// records, and then runs SaveToStream on one cursor and LoadFromStream on another. Streams that a
// save would not give, such as other field lists or broken bytes, come from the writer or from
// altering a saved stream at offsets that rest on the fixture's four fields. The class adds no
// state of its own; it joins the shared fixture to the test framework.
class RecordStreamTest : public StreamFixture, public ::testing::Test {};

TEST_F(RecordStreamTest, PlainStreamAppendsCopiesWithNewRecordIDs) {
  CreateWriteTable("Claims", true);
  CreateWriteTable("Target", true);
  auto source = Open("Claims");
  (void)Fill(*source, 12);
  // Deleting leaves gaps in the source's RecordIDs, so copies with new, unbroken numbers can be
  // told from copies that kept the old ones.
  DeleteWhere(*source, [](const TStreamRow& r) { return r.Row.Code % 4 == 0; });
  const auto before = Records(*source);
  const auto stream = source->SaveToStream(kStreamPlain);

  // The target starts with two rows of its own, which shows that a plain load appends and does not
  // replace.
  auto target = Open("Target");
  (void)Fill(*target, 2, 1000);
  target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamPlain);
  const auto after = Records(*target);
  ASSERT_EQ(after.size(), before.size() + 2);
  // The target's own rows come first, so source row i is found at i + 2. They hold RecordIDs 1 and
  // 2, which makes the first loaded row 3.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const TStreamRow& loaded = after[i + 2];
    EXPECT_EQ(loaded.Row, before[i].Row) << i;
    EXPECT_EQ(loaded.Note, before[i].Note) << i;
    EXPECT_EQ(loaded.Id, static_cast<std::int32_t>(i + 3)) << "a new RecordID";
    // A plain stream carries no hash, so the load has to compute one from the stored record image.
    EXPECT_EQ(loaded.Hash, target->ComputeRecordHash(loaded.Image.data()));
  }
}

TEST_F(RecordStreamTest, HeaderStreamKeepsRecordIDsAndHashes) {
  CreateWriteTable("Claims", true);
  CreateWriteTable("Target", true);
  auto source = Open("Claims");
  (void)Fill(*source, 15);
  // The gaps left here must show up again in the target. A load that numbered the rows afresh
  // would fail on the RecordIDs below.
  DeleteWhere(*source, [](const TStreamRow& r) { return r.Row.Code % 3 == 1; });
  const auto before = Records(*source);
  const auto stream = source->SaveToStream(kStreamWithHeaders);

  auto target = Open("Target");
  target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()),
                         kStreamWithHeaders);
  const auto after = Records(*target);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].Row, before[i].Row);
    EXPECT_EQ(after[i].Note, before[i].Note);
    EXPECT_EQ(after[i].Id, before[i].Id);
    EXPECT_EQ(after[i].Hash, before[i].Hash);
  }
  // If keeping RecordIDs stayed switched on after the load, the append below would no longer be
  // numbered in the normal way.
  EXPECT_FALSE(target->KeepRecordIDs()) << "the mark is the load's alone";
  // Appends after it take RecordIDs beyond the kept ones.
  std::set<std::int32_t> ids;
  for (const auto& r : after) ids.insert(r.Id);
  // The table's RecordID counter must have moved past the kept numbers, or this row could be given
  // one that a loaded row already holds.
  const std::int32_t fresh = WriteFixture::Append(*target, {1, "new", 999});
  EXPECT_FALSE(ids.count(fresh));
}

// Stream fields are matched to the table by name without regard to case, so "code" finds Code and
// "NAME" finds Name whatever their order. The values are then converted to the table's own sizes.
TEST_F(RecordStreamTest, LoadsByNameWithFieldsReorderedMissingOrResized) {
  CreateWriteTable("Claims", false);
  auto cursor = Open("Claims");
  TRecordStreamWriter writer(kDefaultSignatureDigest);
  // Code as a small int, Name at 10 characters, no Id.
  writer.WriteFieldDefinitions(std::vector<TStreamFieldDef>{{field_type::kSmallInt, 2, 0, "code"},
                                                            {field_type::kString, 11, 0, "NAME"}});
  for (std::int16_t code : {7, 8}) {
    // Two bytes with the low byte first, as the small int definition says: 7 is written as 7, 0.
    writer.WriteValue(std::vector<std::uint8_t>{static_cast<std::uint8_t>(code), 0});
    // Ten characters and a closing zero make 11 bytes. The whole width must be written even for
    // "n7", because a value that is not a BLOB carries no length.
    std::vector<std::uint8_t> name(11, 0);
    name[0] = 'n';
    name[1] = static_cast<std::uint8_t>('0' + code);
    writer.WriteValue(name);
  }
  const auto stream = writer.Take();
  cursor->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamPlain);
  const auto rows = Records(*cursor);
  ASSERT_EQ(rows.size(), 2u);
  // The 0 stands for the Id the stream does not have; the next check shows that the field is NULL
  // and not a stored zero.
  EXPECT_EQ(rows[0].Row, (TWriteRow{0, "n7", 7}));
  EXPECT_TRUE(rows[0].IdNull) << "a field the stream lacks keeps its default";
  EXPECT_EQ(rows[1].Row, (TWriteRow{0, "n8", 8}));
}

// The record after the definitions is well formed, so the name is the only reason to refuse the
// stream. The count of 0 shows that the names are settled before a record is added.
TEST_F(RecordStreamTest, UnknownFieldNameRaises9985AndAddsNothing) {
  CreateWriteTable("Claims", false);
  auto cursor = Open("Claims");
  TRecordStreamWriter writer(kDefaultSignatureDigest);
  writer.WriteFieldDefinitions(std::vector<TStreamFieldDef>{{field_type::kInteger, 4, 0, "Nope"}});
  writer.WriteValue(std::vector<std::uint8_t>{1, 0, 0, 0});
  const auto stream = writer.Take();
  EXPECT_EQ(CodeOf([&] {
              cursor->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()),
                                     kStreamPlain);
            }),
            KORVEL_OUTOFRANGE);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
}

TEST_F(RecordStreamTest, OldStreamsLoad) {
  CreateWriteTable("Claims", true);
  CreateWriteTable("Old1", true);
  CreateWriteTable("Old2", true);
  auto source = Open("Claims");
  (void)Fill(*source, 5);
  const auto before = Records(*source);

  // 4.01: one-byte sizes, plain records.
  {
    // Encodes the source's records again in the older layout, as SaveToStream is not given a
    // version.
    const auto stream = Rewrite(*source, 40100, kStreamPlain);
    auto target = Open("Old1");
    target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamPlain);
    const auto after = Records(*target);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].Row, before[i].Row);
      EXPECT_EQ(after[i].Note, before[i].Note);
    }
  }
  // 41700 with headers: no hash in the stream; the load computes it.
  {
    const auto stream = Rewrite(*source, 41700, kStreamWithHeaders);
    auto target = Open("Old2");
    target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()),
                           kStreamWithHeaders);
    const auto after = Records(*target);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The RecordIDs do travel in this version's header, so they are kept although the hash is
      // missing.
      EXPECT_EQ(after[i].Id, before[i].Id);
      EXPECT_EQ(after[i].Hash, target->ComputeRecordHash(after[i].Image.data()));
      EXPECT_EQ(after[i].Hash, before[i].Hash) << "the same values hash alike";
    }
  }
}

TEST_F(RecordStreamTest, BadSignatureChangesNoByte) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 4);
  auto stream = cursor->SaveToStream(kStreamPlain);
  // Flips one bit of the digest. An exclusive or is sure to change the byte, whatever it held.
  stream[5] ^= 0x40;
  // Taken after the fill and before the load, so a difference at the end can come only from the
  // refused load.
  const auto files = TableFiles("Claims");
  try {
    cursor->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamPlain);
    ADD_FAILURE() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_LOADSTREAMERROR);
    // The message holds the bare format text, while what() wraps it in a sentence that names the
    // table. Both are checked, as callers can read either.
    EXPECT_EQ(error.ErrorMessage(), "Invalid signature in stream data");
    EXPECT_NE(std::string(error.what())
                  .find("An error occurred during the loading of a stream "
                        "into the table 'Claims' - Invalid signature in "
                        "stream data"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(TableFiles("Claims"), files);
}

// Cut and forged streams, each against a fresh table: the 11312 text, the
// field it names, and how many records before the fault stayed stored.
TEST_F(RecordStreamTest, CutAndForgedStreamsGiveTheirTexts) {
  CreateWriteTable("Claims", true);
  auto source = Open("Claims");
  (void)Fill(*source, 3);
  const auto good = source->SaveToStream(kStreamPlain);
  // Definitions: Id (7 bytes), Name (9), Code (9), Note (9).
  const std::size_t defs = record_stream_offset::kFields;
  // The header takes 26 bytes and the definitions 34, so the first record starts at 60.
  const std::size_t first = defs + 7 + 9 + 9 + 9;
  // The first record: Id 5, Name 42, Code 5, then the BLOB's has-value
  // byte and length.
  const std::size_t blobLength = first + 5 + 42 + 5 + 1;
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto out = good;
    for (std::size_t i = 0; i < bytes.size(); ++i) out[at + i] = bytes[i];
    return out;
  };
  auto cut = [&](std::size_t n) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Record 3 cannot be found by fixed sums, because the BLOBs before it vary in length. Reading
  // two records gives its start, and the last sum steps over its first three fields and the BLOB's
  // has-value byte.
  const std::size_t thirdBlob = [&] {
    // Skip records 1 and 2 with the reader to find record 3's BLOB length
    // (record 2 has no BLOB value).
    TRecordStreamReader reader(good);
    reader.ReadHeader(kDefaultSignatureDigest);
    for (int record = 0; record < 2; ++record) {
      for (std::size_t f = 0; f < 4; ++f) {
        // A NULL is the has-value byte alone, so there is no content to step over.
        if (!reader.ReadHasValue(f)) continue;
        if (f == 3)
          (void)reader.ReadBlob(f);
        else
          (void)reader.ReadValue(f);
      }
    }
    return reader.Position() + 5 + 42 + 5 + 1;
  }();
  // An empty field name goes with faults found before any value is read. Numbers are low byte
  // first: {0xD0, 0x07} is 2000, {0x20, 0x4E} is 20000 and {0xFB, 0xFF, 0xFF, 0xFF} is -5. The cut
  // at thirdBlob + 6 keeps the length and two content bytes, so records 1 and 2 stay stored. A
  // BLOB of 8 bytes is a valid definition, so that case gets past the definitions and fails at
  // Code's value.
  const struct {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::string text;
    std::string field;
    std::int32_t stored;
  } cases[] = {
      {"digest cut", cut(15), stream_error::kSignature, "", 0},
      {"version cut", cut(23), stream_error::kVersion, "", 0},
      {"no count", cut(24), stream_error::kFieldCount, "", 0},
      {"count 2000", with(24, {0xD0, 0x07}), stream_error::kFieldCount, "", 0},
      {"definition cut", cut(defs + 4), stream_error::kFieldDefinitions, "", 0},
      {"type 77", with(defs, {77}), stream_error::kFieldDefinitions, "", 0},
      {"Name of 20000 bytes", with(defs + 7 + 1, {0x20, 0x4E}), stream_error::kFieldDefinitions, "",
       0},
      {"Id of -2 bytes", with(defs + 1, {0xFE, 0xFF}), stream_error::kFieldDefinitions, "", 0},
      {"name cut", cut(defs + 6), stream_error::kFieldDefinitions, "", 0},
      {"value cut", cut(first + 3), stream_error::kDataValue, "Id", 0},
      {"no null byte", cut(first + 5), stream_error::kNullByte, "Name", 0},
      {"BLOB length cut", cut(blobLength + 2), stream_error::kBlobSize, "Note", 0},
      {"BLOB length -5", with(blobLength, {0xFB, 0xFF, 0xFF, 0xFF}), stream_error::kBlobSize,
       "Note", 0},
      {"BLOB beyond the data", with(blobLength, {0, 0, 0, 0x40}), stream_error::kBlobData, "Note",
       0},
      {"cut inside the third BLOB", cut(thirdBlob + 6), stream_error::kBlobData, "Note", 2},
      {"Code given as a BLOB", with(defs + 7 + 9, {field_type::kBlob, 8, 0}),
       stream_error::kDataValue, "Code", 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a table of its own, T0, T1 and so on, so the record count is that of one load
    // and nothing is left over from the case before.
    const std::string table = "T" + std::to_string(round++);
    CreateWriteTable(table, true);
    auto target = Open(table);
    try {
      target->LoadFromStream(c.stream.data(), static_cast<std::int32_t>(c.stream.size()),
                             kStreamPlain);
      ADD_FAILURE() << "no error";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_LOADSTREAMERROR);
      EXPECT_EQ(error.ErrorMessage(), c.text);
      EXPECT_EQ(error.ErrorFieldName(), c.field);
    }
    EXPECT_EQ(target->GetRecordCount(), c.stored);
    // A load that fails halfway through a BLOB must still close it.
    EXPECT_EQ(target->OpenBlobCount(), 0u);
  }
}

// A table that is not a copy has no changes to report, so its change stream ends right after the
// definitions. The deletions before the save leave free slots, which must not be taken for deleted
// records.
TEST_F(RecordStreamTest, ChangesOfATableThatIsNoCopyAreNone) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 6);
  DeleteWhere(*cursor, [](const TStreamRow& r) { return r.Row.Code % 2 == 0; });
  const auto stream = cursor->SaveToStream(kStreamChanges);
  TRecordStreamReader reader(stream);
  reader.ReadHeader(kDefaultSignatureDigest);
  EXPECT_TRUE(reader.AtEnd()) << "free slots of a table are no deletions";
  // Applying it changes nothing.
  const auto files = TableFiles("Claims");
  cursor->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamChanges);
  EXPECT_EQ(TableFiles("Claims"), files);
}

TEST_F(RecordStreamTest, ProgressEndsAtOneHundredAndAnEmptyStreamOnlyReportsIt) {
  CreateWriteTable("Claims", true);
  auto cursor = Open("Claims");
  (void)Fill(*cursor, 6);
  std::vector<std::int32_t> reports;
  // The callback gets its state through the untyped pointer, so the lambda captures nothing and
  // the cast must name the type that was registered.
  cursor->SetProgressCallback(&reports, [](void* data, std::int32_t percent) {
    static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
  });
  const auto stream = cursor->SaveToStream(kStreamPlain);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);
  // Equal neighbours are allowed: the percentage may repeat but must not go back.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

  reports.clear();
  // The size of 0 decides here, not the pointer, which is still valid. No signature is asked for,
  // so there is no error, just one report of 100 and the six rows as they were.
  cursor->LoadFromStream(stream.data(), 0, kStreamPlain);
  EXPECT_EQ(reports, std::vector<std::int32_t>{100});
  EXPECT_EQ(cursor->GetRecordCount(), 6);

  CreateWriteTable("Target", true);
  auto target = Open("Target");
  reports.clear();
  target->SetProgressCallback(&reports, [](void* data, std::int32_t percent) {
    static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
  });
  target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), kStreamPlain);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 100);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(target->GetRecordCount(), 6);
  // The cursor was opened before the vector was declared and so outlives it. Clearing the callback
  // keeps it from reaching a destroyed vector.
  cursor->SetProgressCallback(nullptr, nullptr);
  target->SetProgressCallback(nullptr, nullptr);
}

// A randomized round trip: random rows, NULLs and BLOBs, random deletions;
// a stream of each mode loaded into a fresh table gives the model's rows
// in order (mode 1 with their RecordIDs).
TEST_F(RecordStreamTest, RandomizedRoundTripAgainstAModel) {
  std::mt19937 random(77);
  for (int round = 0; round < 4; ++round) {
    const std::string name = "R" + std::to_string(round);
    CreateWriteTable(name, true);
    auto cursor = Open(name);
    std::vector<TStreamRow> model;
    for (int i = 0; i < 30; ++i) {
      TStreamRow row;
      // Values in braces are evaluated from left to right, so the seed gives the same rows on each
      // run. Code is the loop counter and therefore unique within a table.
      row.Row = {static_cast<std::int32_t>(random() % 1000), RandomText(random), i};
      // An empty text is stored as NULL.
      row.NameNull = random() % 5 == 0 || row.Row.Name.empty();
      // A NULL name is read back as empty text, so the model must hold the same or the row
      // comparison would fail.
      if (row.NameNull) row.Row.Name.clear();
      // About a third of the rows have no BLOB; the others have one of 0 to 699 bytes.
      if (random() % 3 != 0) row.Note = RandomBytes(random, random() % 700);
      // The engine gives out the RecordID, and the model keeps it to find the row for deletion and
      // to check the load with headers.
      row.Id = AppendStreamRow(*cursor, row);
      model.push_back(row);
    }
    for (int i = 0; i < 8; ++i) {
      const std::size_t k = random() % model.size();
      // The row must go from the table before it goes from the model, because the condition looks
      // up model[k]. After the erase that index would name another row or lie past the end.
      DeleteWhere(*cursor, [&](const TStreamRow& r) { return r.Id == model[k].Id; });
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // Both modes save the same 22 remaining rows. No row is added after the deletions, so free
    // slots are not used again and the table's order stays that of the model.
    for (const std::uint8_t mode : {kStreamPlain, kStreamWithHeaders}) {
      const auto stream = cursor->SaveToStream(mode);
      // A separate target for each mode keeps the first load's rows and RecordIDs out of the
      // second.
      const std::string into = name + "m" + std::to_string(mode);
      CreateWriteTable(into, true);
      auto target = Open(into);
      target->LoadFromStream(stream.data(), static_cast<std::int32_t>(stream.size()), mode);
      const auto loaded = Records(*target);
      ASSERT_EQ(loaded.size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(loaded[i].Row, model[i].Row) << i;
        EXPECT_EQ(loaded[i].NameNull, model[i].NameNull) << i;
        EXPECT_EQ(loaded[i].Note, model[i].Note) << i;
        // A plain load numbers the rows afresh, so after the deletions its RecordIDs need not
        // match the model's.
        if (mode == kStreamWithHeaders) {
          EXPECT_EQ(loaded[i].Id, model[i].Id) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel::testing
