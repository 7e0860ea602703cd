/*
 * Checks the backup writer and reader against each other, against fixed bytes and against damaged
 * input. Sound backups come from TBackupWriter by way of WriteTwoTables, or from the byte builders
 * when a test needs values the writer would not produce. ReadAll takes a backup through
 * TBackupReader and restores every file under an added ".out", which the tests compare with the
 * source. ReadCode does the same for a string of bytes and reports the error code. The remaining
 * tests cover the order of calls, the rule for stored file names and the documented header
 * offsets.
 */
#include "storage/session/backup_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"
#include "storage/session/tests/lock_test_support.h"
#include "testing/engine_test_support.h"
#include "testing/format_docs.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// Byte builders for backups made by hand.
std::string Text(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }
// Low byte first, as in the golden bytes: 2 becomes 02 00 00 00.
std::string I32(std::int32_t value) {
  std::string bytes(4, '\0');
  le::StoreI32(reinterpret_cast<std::uint8_t*>(bytes.data()), value);
  return bytes;
}
std::string I64(std::int64_t value) {
  std::string bytes(8, '\0');
  le::Store64(reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint64_t>(value));
  return bytes;
}
std::string Digest(const TDigest& digest) { return std::string(digest.begin(), digest.end()); }

// A header followed by blocks whose copies are plain (level 0) bytes.
std::string Header(const TDigest& digest, const std::vector<std::string>& names) {
  // The eight zero bytes are the backup time, 0.0 as a double. The table count is taken from the
  // names, so a test that needs a wrong count has to build its header by hand.
  std::string bytes = Digest(digest) + I64(42600) + std::string(8, '\0') + Text("d") +
                      I32(static_cast<std::int32_t>(names.size()));
  for (const std::string& name : names) bytes += Text(name);
  return bytes;
}
// Without a blob the count field is 0 and the block ends after the index. With one the count is 1
// and a third part follows, so count and parts agree in the result.
std::string PlainBlock(const std::string& table, const std::string& data, const std::string& index,
                       const std::string* blob = nullptr) {
  std::string bytes = Text(table + ".dat") + I32(blob != nullptr ? 1 : 0) +
                      I64(static_cast<std::int64_t>(data.size())) + data + Text(table + ".idx") +
                      I64(static_cast<std::int64_t>(index.size())) + index;
  if (blob != nullptr) {
    bytes += Text(table + ".blb") + I64(static_cast<std::int64_t>(blob->size())) + *blob;
  }
  return bytes;
}

class BackupFormatTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  // The same extensions that the test file names and PlainBlock use; the reader needs them to tell
  // the parts of a table apart.
  TBackupExtensions Extensions() const { return {".dat", ".idx", ".blb"}; }

  // An engine file on disk in the test directory, open.
  std::unique_ptr<TEngineFile> Open(const std::string& name, bool create) {
    auto file = std::make_unique<TEngineFile>(engine_);
    file->SetFileName(dir_.file(name));
    if (create) {
      file->CreateFile();
    } else {
      file->Open();
    }
    return file;
  }
  // Written as raw bytes first and then opened through the engine, so the contents need not be a
  // valid table: the backup code copies bytes.
  std::unique_ptr<TEngineFile> Source(const std::string& name, const std::string& bytes) {
    WriteWholeFile(dir_.file(name), bytes);
    return Open(name, false);
  }

  // Writes the two tables of the golden test at the level.
  // Files of at most 16 bytes are shorter than a copy's mark: a backup cut
  // inside the mark could read as a plain copy of the mark's bytes. Table
  // files are always longer; `pad` makes these so.
  void WriteTwoTables(std::int32_t level, const std::string& pad = {}) {
    auto out = Open("two.bak", true);
    TBackupWriter writer(*out);
    TBackupHeader header;
    header.Signature = kDefaultSignatureDigest;
    header.BackupTime = 45000.5;
    header.Description = "two";
    // The header announces both tables, and the blocks below have to follow in the same number.
    header.TableNames = {"A", "B"};
    writer.WriteHeader(header);
    writer.CheckInvariants();
    auto aData = Source("A.dat", "DATA1" + pad);
    auto aIndex = Source("A.idx", "IX" + pad);
    // The 0 is the BLOB field count, stored after the data file's name. It says that no BLOB part
    // follows A's index; B below passes 1 and writes its BLOB file third.
    writer.WriteDataFile("A.dat", 0, *aData, level, 100, {}, nullptr);
    writer.CheckInvariants();
    writer.WriteIndexFile("A.idx", *aIndex, level, 100, {}, nullptr);
    writer.CheckInvariants();
    auto bData = Source("B.dat", "bdat" + pad);
    auto bIndex = Source("B.idx", "bi" + pad);
    auto bBlob = Source("B.blb", "BLOB!!" + pad);
    writer.WriteDataFile("B.dat", 1, *bData, level, 100, {}, nullptr);
    writer.WriteIndexFile("B.idx", *bIndex, level, 100, {}, nullptr);
    writer.WriteBlobFile("B.blb", *bBlob, level, 100, {}, nullptr);
    writer.CheckInvariants();
    writer.Finish();
  }

  // Reads a whole backup, loading every copy into "<stored name>.out";
  // the header and the files in order.
  struct Seen {
    TBackupHeader Header;
    std::vector<TBackupBlock> Blocks;
    std::vector<TBackupFileEntry> Files;
  };
  // The digest stands for the reading engine's own signature, so a test can play a foreign engine
  // without making one.
  Seen ReadAll(const std::string& name, const TDigest& engineDigest = kDefaultSignatureDigest) {
    auto in = Open(name, false);
    TBackupReader reader(*in, engineDigest, Extensions());
    Seen seen;
    seen.Header = reader.ReadHeader();
    TBackupBlock block;
    while (reader.NextBlock(block)) {
      reader.CheckInvariants();
      seen.Blocks.push_back(block);
      TBackupFileEntry entry;
      // A file has to be loaded or skipped before NextFile may be called again, and the files of a
      // block used up before NextBlock; the two loops keep that order.
      while (reader.NextFile(entry)) {
        seen.Files.push_back(entry);
        auto out = Open(entry.FileName + ".out", true);
        reader.LoadFile(*out, 100, {}, nullptr);
        reader.CheckInvariants();
      }
    }
    return seen;
  }
  // KORVEL_NONE means that the whole backup was read and every file in it loaded, not just that
  // the header was accepted.
  ErrorCode ReadCode(const std::string& bytes) {
    WriteWholeFile(dir_.file("bad.bak"), bytes);
    return CodeOf([&] { (void)ReadAll("bad.bak"); });
  }
};

TEST_F(BackupFormatTest, TwoTablesGiveTheGoldenBytes) {
  WriteTwoTables(0);
  // Length bytes stand in literals of their own where the text begins with A, B, D or b: these are
  // hex digits, and "\x01A" would be read as one escape. "\x03two" can stay whole because t is not
  // one.
  static const char kGolden[] =
      "\xbf\xc2\xe5\x55\x1b\xff\x04\x6a\x56\x5c\x16\x78\x19\xe1\x06\xcd"  // signature digest
      "\x68\xa6\x00\x00\x00\x00\x00\x00"                                  // 42600
      "\x00\x00\x00\x00\x10\xf9\xe5\x40"                                  // 45000.5
      "\x03two"                                                           // description
      "\x02\x00\x00\x00" "\x01" "A" "\x01" "B"                            // names
      // A: no BLOB part
      "\x05" "A.dat" "\x00\x00\x00\x00" "\x05\x00\x00\x00\x00\x00\x00\x00" "DATA1"
      "\x05" "A.idx" "\x02\x00\x00\x00\x00\x00\x00\x00" "IX"
      // B: one BLOB field
      "\x05" "B.dat" "\x01\x00\x00\x00" "\x04\x00\x00\x00\x00\x00\x00\x00" "bdat"
      "\x05" "B.idx" "\x02\x00\x00\x00\x00\x00\x00\x00" "bi"
      "\x05" "B.blb" "\x06\x00\x00\x00\x00\x00\x00\x00" "BLOB!!";
  // The length is passed because the bytes contain zeros, at which a plain pointer constructor
  // would stop; the 1 taken off is the literal's own terminating zero.
  const std::string golden(kGolden, sizeof kGolden - 1);
  // 44 bytes of header, 39 for A and 58 for B make 141. A slip in the literal shows here, before
  // the comparison with the file.
  ASSERT_EQ(golden.size(), 141u);
  EXPECT_EQ(ReadWholeFile(dir_.file("two.bak")), golden);
}

TEST_F(BackupFormatTest, CompressedCopiesInflateToTheirFilesAndTheHeaderRoundTrips) {
  // Level 0 stores the bytes as they are; the others put a mark and the level in front of the
  // compressed data.
  for (const std::int32_t level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    WriteTwoTables(level);
    const std::string bytes = ReadWholeFile(dir_.file("two.bak"));
    if (level > 0) {
      // The first copy starts right after A's data size, with the copy mark.
      const std::size_t copyAt = 16 + 8 + 8 + 4 + 4 + 4 + 6 + 4 + 8;
      EXPECT_EQ(bytes.substr(copyAt, 16), Digest(CompressedCopyDigest()));
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[copyAt + 16]), level);
    }
    const Seen seen = ReadAll("two.bak");
    EXPECT_EQ(seen.Header.Signature, kDefaultSignatureDigest);
    EXPECT_EQ(seen.Header.EngineVersion, kBackupEngineVersion);
    EXPECT_EQ(seen.Header.BackupTime, 45000.5);
    EXPECT_EQ(seen.Header.Description, "two");
    EXPECT_EQ(seen.Header.TableNames, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(seen.Blocks.size(), 2u);
    EXPECT_EQ(seen.Blocks[0].TableName, "A");
    EXPECT_EQ(seen.Blocks[0].BlobFieldCount, 0);
    EXPECT_EQ(seen.Blocks[1].BlobFieldCount, 1);
    // Two files for A and three for B, so the last one, at index 4, is B's BLOB file.
    ASSERT_EQ(seen.Files.size(), 5u);
    for (const TBackupFileEntry& file : seen.Files) {
      EXPECT_EQ(ReadWholeFile(dir_.file(file.FileName + ".out")),
                ReadWholeFile(dir_.file(file.FileName)))
          << file.FileName;
      // The stored size is that of the original file at every level, not the length of the
      // compressed copy.
      EXPECT_EQ(file.Size, static_cast<std::int64_t>(ReadWholeFile(dir_.file(file.FileName)).size()));
    }
    EXPECT_EQ(seen.Files[4].Kind, TBackupFileKind::kBlob);
  }
}

TEST_F(BackupFormatTest, LargeFilesSpanSeveralSlices) {
  // A fixed seed gives the same bytes in every run.
  std::mt19937 random(7);
  // 196731 bytes: three times 65536 and a rest of 123, so the end does not fall on a 64 KB
  // boundary.
  std::string big(3 * 65536 + 123, '\0');
  for (char& c : big) c = static_cast<char>(random() % 16);  // compressible, not trivially
  auto out = Open("big.bak", true);
  TBackupWriter writer(*out);
  TBackupHeader header;
  // Signed with the fixture engine's digest, which is why ReadAll is given the same digest below
  // instead of its default.
  header.Signature = engine_.SignatureDigest();
  header.TableNames = {"Big"};
  writer.WriteHeader(header);
  auto data = Source("Big.dat", big);
  auto index = Source("Big.idx", std::string(70000, 'i'));
  std::vector<std::int32_t> percents;
  // Just the percentages are kept. The checks below ask for a first report of 0 and a last of 100
  // and leave the steps between them open.
  const CopyProgressHandler progress = [&](void*, const std::string&, std::int32_t percent) {
    percents.push_back(percent);
  };
  writer.WriteDataFile("Big.dat", 0, *data, 6, 10, progress, nullptr);
  writer.WriteIndexFile("Big.idx", *index, 6, 10, {}, nullptr);
  writer.Finish();
  // Closed before ReadAll opens the same file again for reading.
  out->Close();
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  const Seen seen = ReadAll("big.bak", engine_.SignatureDigest());
  EXPECT_EQ(ReadWholeFile(dir_.file("Big.dat.out")), big);
  EXPECT_EQ(ReadWholeFile(dir_.file("Big.idx.out")), std::string(70000, 'i'));
}

TEST_F(BackupFormatTest, TheDigestMustBeTheEnginesOrTheDefaultSignatures) {
  const std::string body = PlainBlock("A", "d", "i");
  // Plays two parts: the digest stored in own.bak and the signature of the engine that reads. The
  // last check reads the very same own.bak with another engine digest, so that digest alone turns
  // success into refusal.
  TDigest foreign = SignatureDigest("ANOTHER_SIG");
  // The default signature's digest is accepted whatever the engine's.
  WriteWholeFile(dir_.file("default.bak"), Header(kDefaultSignatureDigest, {"A"}) + body);
  EXPECT_EQ(ReadAll("default.bak", foreign).Blocks.size(), 1u);
  // The engine's own digest is accepted.
  WriteWholeFile(dir_.file("own.bak"), Header(foreign, {"A"}) + body);
  EXPECT_EQ(ReadAll("own.bak", foreign).Blocks.size(), 1u);
  // A foreign one is not.
  EXPECT_EQ(CodeOf([&] { (void)ReadAll("own.bak", kDefaultSignatureDigest); }),
            KORVEL_BADSIGNATURE);
}

TEST_F(BackupFormatTest, StoredNamesMustBePlainFilePartsOfTheBlocksTable) {
  const TDigest digest = kDefaultSignatureDigest;
  // One byte of data and one of index, with sizes that match and no BLOB part, so the names are
  // the odd thing about each block.
  auto block = [](const std::string& data, const std::string& index) {
    return Text(data) + I32(0) + I64(1) + "x" + Text(index) + I64(1) + "y";
  };
  // From "parent" to "nul" both names share the same odd stem, so the index agrees with its data
  // file and the data name itself has to be refused. The later cases with A.dat have a good data
  // name and a wrong index name. The "nul" strings carry their length, 6, because the zero inside
  // would otherwise end them after the A.
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"parent", block("../A.dat", "../A.idx")},
      {"parent in the middle", block("x..A.dat", "x..A.idx")},
      {"slash", block("sub/A.dat", "sub/A.idx")},
      {"absolute", block("/tmp/A.dat", "/tmp/A.idx")},
      {"backslash", block("..\\A.dat", "..\\A.idx")},
      {"drive", block("C:A.dat", "C:A.idx")},
      {"nul", block(std::string("A\0.dat", 6), std::string("A\0.idx", 6))},
      {"empty", block("", "A.idx")},
      {"extension only", block(".dat", ".idx")},
      {"no data extension", block("A.txt", "A.idx")},
      {"index of another table", block("A.dat", "B.idx")},
      {"index with a path", block("A.dat", "../A.idx")},
      {"index with the data extension", block("A.dat", "A.dat")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadCode(Header(digest, {"A"}) + c.block), KORVEL_BADSIGNATURE) << c.what;
  }
  // A BLOB name of another table as well.
  const std::string blob = "b";
  std::string bad = Header(digest, {"A"}) + PlainBlock("A", "d", "i", &blob);
  // The last "A.blb" in the bytes is the stored BLOB name. The new name has the same five
  // characters, so the length byte before it stays right and the name is all that changes.
  bad.replace(bad.rfind("A.blb"), 5, "B.blb");
  EXPECT_EQ(ReadCode(bad), KORVEL_BADSIGNATURE);
  // Letter case does not matter.
  EXPECT_EQ(ReadCode(Header(digest, {"A"}) + block("a.DAT", "A.Idx")), KORVEL_NONE);
}

TEST_F(BackupFormatTest, CountsAndSizesAreBounded) {
  const TDigest digest = kDefaultSignatureDigest;
  // A header up to the table count, with an empty description, for the cases that need a count of
  // their own.
  const std::string prefix = Digest(digest) + I64(42600) + I64(0) + Text("");
  // Broken structure is expected as KORVEL_FILECORRUPT, while a copy that runs out of bytes gives
  // KORVEL_UNCOMPRESS, as with the size of 100 followed by one byte. In the case with 1000 tables
  // two bytes follow the count, too few for that many names, since even an empty name takes its
  // length byte. In the last case the BLOB count is 2 but the file ends after the index.
  const struct {
    const char* what;
    std::string bytes;
    ErrorCode code;
  } cases[] = {
      {"negative table count", prefix + I32(-1), KORVEL_FILECORRUPT},
      {"table count beyond the file", prefix + I32(1000) + Text("A"), KORVEL_FILECORRUPT},
      {"fewer blocks than names", Header(digest, {"A", "B"}) + PlainBlock("A", "d", "i"),
       KORVEL_FILECORRUPT},
      {"negative BLOB count", Header(digest, {"A"}) + Text("A.dat") + I32(-1) + I64(0),
       KORVEL_FILECORRUPT},
      {"negative data size", Header(digest, {"A"}) + Text("A.dat") + I32(0) + I64(-5),
       KORVEL_FILECORRUPT},
      {"negative index size",
       Header(digest, {"A"}) + Text("A.dat") + I32(0) + I64(1) + "d" + Text("A.idx") + I64(-1),
       KORVEL_FILECORRUPT},
      {"copy shorter than its size",
       Header(digest, {"A"}) + Text("A.dat") + I32(0) + I64(100) + "d", KORVEL_UNCOMPRESS},
      {"bytes after the last block", Header(digest, {"A"}) + PlainBlock("A", "d", "i") + "x",
       KORVEL_FILECORRUPT},
      {"BLOB part missing", Header(digest, {"A"}) + Text("A.dat") + I32(2) + I64(1) + "d" +
                                Text("A.idx") + I64(1) + "i",
       KORVEL_FILECORRUPT},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCode(c.bytes), c.code) << c.what;
  // No tables at all is a sound backup.
  EXPECT_EQ(ReadCode(Header(digest, {})), KORVEL_NONE);
}

// Every cut of a sound backup ends in an engine error; random damage too,
// unless it hit bytes that restore nothing. Never a crash or a hang.
TEST_F(BackupFormatTest, EveryCutIsRefusedAndRandomDamageNeverChangesARestoredByte) {
  // The padding makes the shortest file 22 bytes ("IX" or "bi" and 20 more), longer than the
  // 16-byte mark.
  WriteTwoTables(6, std::string(20, '+'));
  const std::string sound = ReadWholeFile(dir_.file("two.bak"));
  // Starts with the empty file and stops one byte short of the whole, which would be read without
  // error.
  for (std::size_t cut = 0; cut < sound.size(); ++cut) {
    const ErrorCode code = ReadCode(sound.substr(0, cut));
    // Which code comes depends on where the cut falls, in the structure or inside a copy, so both
    // are accepted.
    EXPECT_TRUE(code == KORVEL_FILECORRUPT || code == KORVEL_UNCOMPRESS) << cut << " " << code;
  }
  // Seeded with a constant, so a failing round comes back in the next run; the failure message
  // gives the damaged position.
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = sound;
    const std::size_t at = random() % damaged.size();
    // The mask lies between 1 and 255. A mask of 0 would leave the byte as it was and test
    // nothing.
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    const ErrorCode code = ReadCode(damaged);
    // A refusal with an engine error is a good outcome whatever its code; the files are compared
    // just for damage that was read without complaint.
    if (code != KORVEL_NONE) continue;
    // Damage the reader cannot see (version, time, texts, a copy's level,
    // the size of a BLOB count) must not change a single restored byte.
    for (const char* name : {"A.dat", "A.idx", "B.dat", "B.idx", "B.blb"}) {
      EXPECT_EQ(ReadWholeFile(dir_.file(std::string(name) + ".out")),
                ReadWholeFile(dir_.file(name)))
          << at << " " << name;
    }
  }
}

TEST_F(BackupFormatTest, LongTextsAreCutOrRefused) {
  auto out = Open("long.bak", true);
  TBackupWriter writer(*out);
  TBackupHeader header;
  header.Signature = kDefaultSignatureDigest;
  // A text is stored behind a single length byte, so 255 characters are the most it can hold. The
  // writer cuts a longer description without an error.
  header.Description = std::string(300, 'd');
  writer.WriteHeader(header);
  // The header names no tables, so it is already a complete backup and can be read back without
  // any block.
  out->Close();
  EXPECT_EQ(ReadAll("long.bak").Header.Description, std::string(255, 'd'));

  auto again = Open("long2.bak", true);
  TBackupWriter refused(*again);
  // One character too many for the length byte. The header still has its 300-character
  // description, which was accepted above, so the refusal comes from the table name.
  header.TableNames = {std::string(256, 'n')};
  EXPECT_EQ(CodeOf([&] { refused.WriteHeader(header); }), KORVEL_OUTOFRANGE);
}

// Calls out of order throw std::logic_error, not an engine error code, which keeps a caller's
// mistake apart from a damaged backup. The same writer and reader carry on after every refused
// call, so the test also shows that a refusal does not disturb their state.
TEST_F(BackupFormatTest, OutOfOrderUseIsAProgrammingError) {
  auto out = Open("order.bak", true);
  TBackupWriter writer(*out);
  auto data = Source("A.dat", "d");
  EXPECT_THROW(writer.WriteDataFile("A.dat", 0, *data, 0, 100, {}, nullptr), std::logic_error);
  TBackupHeader header;
  header.Signature = kDefaultSignatureDigest;
  header.TableNames = {"A"};
  writer.WriteHeader(header);
  EXPECT_THROW(writer.WriteIndexFile("A.idx", *data, 0, 100, {}, nullptr), std::logic_error);
  // Finish is refused while a table named in the header has no block yet.
  EXPECT_THROW(writer.Finish(), std::logic_error);
  writer.WriteDataFile("A.dat", 0, *data, 0, 100, {}, nullptr);
  // Too early as well as unannounced: the index is still due, and the data file was written with a
  // BLOB count of 0.
  EXPECT_THROW(writer.WriteBlobFile("A.blb", *data, 0, 100, {}, nullptr), std::logic_error);
  writer.WriteIndexFile("A.idx", *data, 0, 100, {}, nullptr);
  writer.Finish();
  out->Close();

  auto in = Open("order.bak", false);
  TBackupReader reader(*in, kDefaultSignatureDigest, Extensions());
  TBackupBlock block;
  // The header has to be read first, because the blocks start right behind it and it says how many
  // there are.
  EXPECT_THROW((void)reader.NextBlock(block), std::logic_error);
  (void)reader.ReadHeader();
  ASSERT_TRUE(reader.NextBlock(block));
  // The block's files have not been read or skipped yet, so the reader does not stand at the next
  // block.
  EXPECT_THROW((void)reader.NextBlock(block), std::logic_error);
  TBackupFileEntry entry;
  ASSERT_TRUE(reader.NextFile(entry));
  // The data file just returned is still pending; SkipFile below settles it as LoadFile would, and
  // a second SkipFile finds nothing to skip.
  EXPECT_THROW((void)reader.NextFile(entry), std::logic_error);
  reader.SkipFile();
  EXPECT_THROW(reader.SkipFile(), std::logic_error);
  ASSERT_TRUE(reader.NextFile(entry));
  EXPECT_EQ(entry.Kind, TBackupFileKind::kIndex);
  reader.SkipFile();
  // The BLOB count is 0, so the block ends after its index, and with one name in the header the
  // backup ends too.
  EXPECT_FALSE(reader.NextFile(entry));
  EXPECT_FALSE(reader.NextBlock(block));
}

// Two dots in a row are refused even without a separator, as in "a..dat", while a blank inside a
// name is allowed. The limit lies between 255 and 256 characters, the most a length byte can
// count.
TEST(BackupFileNames, PlainFileParts) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"Claim.dat", true},  {"a b.dat", true},       {"", false},         {".", false},
      {"..", false},        {"a..dat", false},       {"a/b", false},      {"a\\b", false},
      {"c:x", false},       {std::string("a\0b", 3), false},             {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainBackupFileName(c.name), c.plain) << c.name;
}

// The documented header table matches the offsets the code writes at.
TEST(BackupFileDocs, HeaderRowsMatchTheOffsets) {
  std::ifstream in(testing::FormatDocPath("backup_file.md"));
  ASSERT_TRUE(in.good());
  // Takes table rows that start with a plain number as offset, then a size, then a name in
  // backquotes. "1 + n" is the size of a text with its length byte. Rows of another shape are
  // passed over.
  const std::regex row(R"(^\| (\d+) \| (\d+|1 \+ n) \| `(\w+)` \|)");
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    // Name and offset are kept; the size column serves just to recognise the row.
    if (std::regex_search(line, match, row)) rows.emplace_back(match[3], std::stoll(match[1]));
  }
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"Signature", backup_offset::kSignature},
      {"EngineVersion", backup_offset::kEngineVersion},
      {"BackupTime", backup_offset::kBackupTime},
      {"Description", backup_offset::kDescription},
  };
  // Whole lists are compared, so a missing, extra or reordered row fails as much as a wrong
  // offset. In the golden bytes these four fields start at 0, 16, 24 and 32.
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace korvel
