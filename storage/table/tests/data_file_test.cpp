/*
 * Drives TDataFile against files in a temporary directory and checks what it stores, refuses,
 * repairs and locks. The usual path is to build a table with CreateTable, read or patch its bytes
 * directly, and open it again, so that the disk layout and the object's state are checked against
 * each other. FakeOwner answers for the table on transactions, flushing and passwords, while
 * RecordingFile and FakeReply take the place of the disk and of a remote server. A file is given
 * its name, then created or opened, and a new one gets its field definitions before records go in.
 * The fixture's engine and owner are shared, so a password or flag set on owner_ reaches the files
 * of that test that use it.
 */
#include "storage/table/data_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/error_codes.h"
#include "foundation/md5.h"
#include "storage/io/base_file.h"
#include "storage/table/index_file.h"
#include "storage/table/tests/table_file_fakes.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "testing/lock_probe.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

// ---------------------------------------------------------------------------
// Helpers

ErrorCode CodeOf(const std::function<void()>& action) {
  // Turns a raised engine error into a value that EXPECT_EQ can compare. Only EKORVELEngineError
  // is caught; an exception of another type passes through and fails the test by itself.
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  // Reached only when the action ran to its end, so KORVEL_NONE means that no engine error was
  // raised.
  return KORVEL_NONE;
}

// The shared table as the data file sees it.
class FakeOwner final : public IDataFileOwner {
 public:
  // Keeps a reference only, so the engine has to outlive this owner.
  explicit FakeOwner(TDataEngine& engine) : engine_(engine) {}

  // The answers come from public fields, so a test can change them between two calls on a file
  // that is already open.
  bool InTransaction() const override { return inTransaction; }
  bool ForceBufferFlush() const override { return forceFlush; }
  bool StrictChangeDetection() const override { return true; }
  void MarkTableWritten() override { written = true; }
  bool TableWritten() const override { return written; }
  std::string GetTableName() const override { return "Claims"; }
  std::string GetDatabaseName() const override { return "Office"; }

  // The password check of an encrypted table: the block deciphers to the
  // password's digest.
  void OpenWithCheckBlock(const TDigest& block) override {
    // Counted before the check, so refused attempts are included.
    ++checkBlockCalls;
    if (cipher_ != nullptr) {
      // Decryption works in place and the block is const, so the check runs on a copy.
      TDigest copy = block;
      engine_.DecryptBuffer(*cipher_, copy.data(), copy.size());
      // The plain text of the block is the digest of its own password: deciphering with any other
      // key gives bytes that do not match digest_, and the call falls through to the error.
      if (copy == digest_) return;
    }
    // A missing password and a wrong one end in the same error code, which is what
    // EncryptedRoundTrip expects for the second password.
    RaiseNoPassword();
  }
  void EncryptBuffer(void* data, std::size_t length) override {
    // RaiseNoPassword does not return, so cipher_ is not null when it is dereferenced on the next
    // line.
    if (cipher_ == nullptr) RaiseNoPassword();
    engine_.EncryptBuffer(*cipher_, data, length);
  }
  void DecryptBuffer(void* data, std::size_t length) override {
    if (cipher_ == nullptr) RaiseNoPassword();
    engine_.DecryptBuffer(*cipher_, data, length);
  }
  void SetRemotePassword(const std::string& password) override { remotePassword = password; }

  void SetPassword(const std::string& password) {
    // The digest serves twice: it is the key of the cipher and the plain text that the check block
    // must decipher to. Both are replaced together, otherwise a block made from one password would
    // be compared with the digest of another.
    digest_ = MD5String(password);
    cipher_ = engine_.InitCrypto(digest_);
  }
  TDigest MakeCheckBlock() {
    // SetPassword has to come first, because cipher_ is used here without a test for null. The
    // same password must give the same block each time: EncryptedRoundTrip makes a second block
    // and compares it with the one in the file.
    TDigest block = digest_;
    engine_.EncryptBuffer(*cipher_, block.data(), block.size());
    return block;
  }

  bool inTransaction = false;
  bool forceFlush = false;
  bool written = false;
  int checkBlockCalls = 0;
  std::string remotePassword;

 private:
  // The attribute lets the callers go on without a return after the call; it holds because
  // RaiseDataEngineError throws.
  [[noreturn]] void RaiseNoPassword() {
    TErrorContext context;
    context.TableName = "Claims";
    engine_.RaiseDataEngineError(KORVEL_NOTSUFFTABLERIGHTS, context);
  }

  TDataEngine& engine_;
  // All zeros until SetPassword runs. It is compared only when cipher_ exists, so the zero digest
  // takes part in no check.
  TDigest digest_{};
  // Null stands for "no password given" and is what the three crypto methods test.
  std::unique_ptr<TCipherContext> cipher_;
};

// Keeps the messages in the order they arrive. Tests either look for one exact line, which
// tolerates others around it, or require the list to be empty.
class FakeLog final : public ITableRepairLog {
 public:
  void LogRepairMessage(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// Leaves the number and the offset of the field unset, since SetFieldDescriptors works both out
// from the position in the list.
FieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint16_t size = 0,
                      std::uint8_t subType = 0, std::uint8_t decimals = 0) {
  FieldDescriptor field;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  field.DeclaredDecimals = decimals;
  return field;
}

// "B7" and the like. Appending keeps GCC 12 at -O3 from a false -Wrestrict
// warning on `"B" + std::to_string(i)` inlined here.
std::string Numbered(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

// ID integer (offset 25), Name string(20) (30), Amount BCD (52), Notes BLOB
// (87): 25 + 5 + 22 + 35 + 9 = 96 bytes a record.
std::vector<FieldDescriptor> SampleFields() {
  return {Field("ID", field_type::kInteger), Field("Name", field_type::kString, 20),
          Field("Amount", field_type::kBcd, 0, 0, 2), Field("Notes", field_type::kBlob)};
}
// Stated as a literal, not computed from the fields, so that a change in how TDataFile sizes a
// field shows up as a failure.
constexpr std::int32_t kSampleRecordSize = 96;
// The header takes 512 bytes and each of the four descriptors 768, so record 1 starts at 512 +
// 3072 = 3584 and record n at 3584 + (n - 1) * 96.
constexpr std::int64_t kSampleFirstRecord = 512 + 768 * 4;

// Header fields sit at offsets such as 25, 29 and 41 that are not multiples of four, so the value
// goes through the little-endian helper and not through a cast to an integer pointer. The caller
// keeps offset + 4 within the string.
std::int32_t Load32At(const std::string& bytes, std::size_t offset) {
  return le::LoadI32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}
// Patches the image in memory only; the test has to write the string out before a file object can
// see the change.
void Store32At(std::string& bytes, std::size_t offset, std::int32_t value) {
  le::StoreI32(reinterpret_cast<std::uint8_t*>(bytes.data()) + offset, value);
}
void Store16At(std::string& bytes, std::size_t offset, std::uint16_t value) {
  le::Store16(reinterpret_cast<std::uint8_t*>(bytes.data()) + offset, value);
}

// A pattern that tells records apart.
std::uint8_t PatternByte(std::int32_t id, std::int32_t i) {
  // The cast keeps the low eight bits. Byte 30 of record 1 is 31 + 210 + 1 = 242, and the same
  // byte of record 2 is 273, stored as 17. Ids that differ by 256 would share a pattern, which is
  // why RecordHolds also compares the record id.
  return static_cast<std::uint8_t>(id * 31 + i * 7 + 1);
}

// GoogleTest builds a new object of this class for each test, so engine, owner and directory are
// not carried over from one test to the next.
class DataFileTest : public ::testing::Test {
 protected:
  // The engine is started here, before a test body can create a file with it.
  DataFileTest() : owner_(engine_) { engine_.StartEngine("korvel.lck"); }

  // The default name is the table that a test damages or reopens; tests that need an untouched
  // original beside it write the changed copy under a second name.
  std::string Path(const std::string& name = "claims.dat") const { return dir_.file(name); }

  // Returns a file that has its name but is neither created nor open; the caller picks CreateFile
  // or Open. A null owner selects the fixture's own.
  std::unique_ptr<TDataFile> NewFile(const std::string& path, FakeOwner* owner = nullptr) {
    auto file = std::make_unique<TDataFile>(engine_, owner != nullptr ? *owner : owner_);
    file->SetFileName(path);
    return file;
  }

  // A new data file with the fields and `records` records, each filled
  // with its pattern and RecordID = its number; written and closed.
  void CreateTable(const std::string& path, const std::vector<FieldDescriptor>& fields,
                   std::int32_t records, bool encrypted = false) {
    // Goes through the public calls in the order that a new table needs: create, describe, write
    // the header, then add records. An encrypted table needs owner_.SetPassword beforehand,
    // because MakeCheckBlock uses the cipher.
    auto file = NewFile(path);
    file->CreateFile();
    // NewFileHasTheFixedLayout finds these arguments again in the header: 1 and 2 at bytes 193 and
    // 195, 512 at byte 51 and 4096 at byte 59.
    file->SetTableInfo(0, 1, 2, encrypted, encrypted ? owner_.MakeCheckBlock() : TDigest{},
                       "Claims of the year", 4096, 512, 0);
    file->SetFieldDescriptors(fields);
    // Puts the header and the descriptors in the file before the first record is added.
    // TableWithoutFieldsHas32ByteRecordsFrom512 covers the other order, with records added first.
    file->WriteHeader(true);
    // Counting from 1 makes the record id equal to the record number, so a test can write
    // RecordHolds(file, n, n).
    for (std::int32_t n = 1; n <= records; ++n) AppendRecord(*file, n);
    file->WriteChanges(false, false);
    file->Close();
  }

  // Returns void because ASSERT_TRUE needs that: on failure it leaves this helper only, and the
  // calling test carries on with the failure recorded.
  void AppendRecord(TDataFile& file, std::int32_t id) {
    TRecord* record = nullptr;
    ASSERT_TRUE(file.AllocRecord(nullptr, record));
    FillRecord(*record, id);
    // The header hands out every id a record holds.
    if (file.GetLastRecordID() < id) file.SetLastRecordID(id);
    // Ends the use of the pointer: the buffer goes back to the cache here, so the record has to be
    // filled before this line.
    file.ReleaseBuffer(record);
    // AllocRecord raises the number of slots but not the number of live records, so the caller
    // counts. Without this line GetRecordCount would stay behind GetPhysicalRecordCount.
    file.IncRecordCount();
  }

  // Starts behind the prefix so that the status and link bytes set by AllocRecord stay as they
  // are; of the prefix only the record id is written, through its setter.
  static void FillRecord(TRecord& record, std::int32_t id) {
    for (std::int32_t i = kRecordPrefixSize; i < record.DataSize(); ++i) {
      record.Data()[i] = PatternByte(id, i);
    }
    record.SetRecordID(id);
  }

  // Answers false for a record that cannot be read, is not in use, has another id or differs in a
  // single payload byte. The caller learns only that something differed.
  static bool RecordHolds(TDataFile& file, std::int32_t n, std::int32_t id) {
    TBuffer* buffer = nullptr;
    if (!file.GetBuffer(nullptr, 0, n, false, kReadDirectionNone, buffer)) return false;
    auto* record = static_cast<TRecord*>(buffer);
    bool same = record->GetStatus() == kRecordInUse && record->GetRecordID() == id;
    // The condition on same ends the loop at the first difference, so a later matching byte cannot
    // turn the result back to true.
    for (std::int32_t i = kRecordPrefixSize; i < record->DataSize() && same; ++i) {
      same = record->Data()[i] == PatternByte(id, i);
    }
    // Runs for matching and differing records alike; leaving at the mismatch would keep the buffer
    // held.
    file.ReleaseBuffer(buffer);
    return same;
  }

  // Members are built in the order of declaration. The engine stands first because the constructor
  // passes it to owner_.
  TDataEngine engine_;
  FakeOwner owner_;
  testing::TempDir dir_;
};

// ---------------------------------------------------------------------------
// A new file, byte by byte

TEST_F(DataFileTest, NewFileHasTheFixedLayout) {
  // The two clock readings bracket the creation, so the stored update time can be checked as a
  // range without a fake clock.
  const double before = LocalNow();
  CreateTable(Path(), SampleFields(), 1);
  const double after = LocalNow();
  const std::string bytes = testing::ReadWholeFile(Path());
  // Reads the image as unsigned bytes; plain char may be signed, and a byte above 127 would then
  // compare as a negative number.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());

  // One record after the descriptors gives 3584 + 96 = 3680 bytes, with nothing behind it.
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kSampleFirstRecord + kSampleRecordSize));
  EXPECT_EQ(raw[8], 6);
  // The digest is worked out again here, so the constant is checked against a computation and not
  // just against what the file holds.
  const TDigest digest = MD5String("PWWGKR_YLV");
  EXPECT_EQ(digest, kDefaultSignatureDigest);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), raw + 9));
  EXPECT_EQ(Load32At(bytes, 4), 0);
  EXPECT_EQ(Load32At(bytes, 25), 0);  // free chain empty
  // The header stores the number the next new record will get, not the count of slots, so a file
  // with n slots holds n + 1 here.
  EXPECT_EQ(Load32At(bytes, 29), 2);  // one record: next number 2
  EXPECT_EQ(Load32At(bytes, 41), 1);  // record count
  EXPECT_EQ(le::Load16(raw + 45), kSampleRecordSize);
  EXPECT_EQ(le::Load16(raw + 47), 4);  // fields
  EXPECT_EQ(le::Load16(raw + 49), 1);  // BLOB fields
  EXPECT_EQ(Load32At(bytes, 51), 512);
  EXPECT_EQ(Load32At(bytes, 59), 4096);
  // Texts are stored as a length byte followed by the characters: 18 at byte 71, then the 18
  // characters from byte 72.
  EXPECT_EQ(raw[71], 18);
  EXPECT_EQ(bytes.substr(72, 18), "Claims of the year");
  // The flag for an encrypted table, followed by the 16 bytes of the check block. Both stay zero
  // for a plain table.
  EXPECT_EQ(raw[172], 0);
  EXPECT_TRUE(std::all_of(raw + 173, raw + 189, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(le::Load16(raw + 193), 1);
  EXPECT_EQ(le::Load16(raw + 195), 2);
  EXPECT_NE(le::Load64(raw + 198), 0u);  // the table stamp
  EXPECT_TRUE(std::all_of(raw + 206, raw + 512, [](std::uint8_t b) { return b == 0; }));

  // The last update is the local date-time minus 693594.0.
  const double stored = le::LoadDouble(raw + 63);
  // The values are in days, so the margin of 1e-6 is a little under a tenth of a second. It
  // absorbs rounding in the subtraction.
  EXPECT_GE(stored, before - 693594.0 - 1e-6);
  EXPECT_LE(stored, after - 693594.0 + 1e-6);

  // Descriptors from 512, numbered by position, offsets running from 25;
  // nothing of the in-memory state beyond byte 480.
  const std::uint16_t offsets[] = {25, 30, 52, 87};
  for (int f = 0; f < 4; ++f) {
    const std::uint8_t* d = raw + 512 + 768 * f;
    EXPECT_EQ(le::LoadI16(d), f + 1);
    EXPECT_EQ(le::Load16(d + 172), offsets[f]);
    EXPECT_TRUE(std::all_of(d + 481, d + 768, [](std::uint8_t b) { return b == 0; }));
  }
  // Inside a descriptor the name follows the two-byte number: its length at +2, its characters
  // from +3.
  EXPECT_EQ(raw[512 + 2], 2);
  EXPECT_EQ(bytes.substr(512 + 3, 2), "ID");

  // The first record right after the descriptors: in use, own number, id.
  EXPECT_EQ(raw[kSampleFirstRecord], 0);
  // The link of a record in use holds the record's own number; in a free record the same four
  // bytes hold the next free one.
  EXPECT_EQ(Load32At(bytes, kSampleFirstRecord + 1), 1);
  EXPECT_EQ(Load32At(bytes, kSampleFirstRecord + 5), 1);
}

// With no descriptors the record area begins directly at byte 512, so the end of the descriptors
// and the start of the records are the same position. Three records end at 512 + 96 = 608.
TEST_F(DataFileTest, TableWithoutFieldsHas32ByteRecordsFrom512) {
  CreateTable(Path(), {}, 3);
  std::string bytes = testing::ReadWholeFile(Path());
  ASSERT_EQ(bytes.size(), 512u + 3 * 32);
  EXPECT_EQ(le::Load16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 45), 32);

  // Writing the (empty) descriptor area after the records must not cut
  // them off.
  auto file = NewFile(Path("late.dat"));
  // Unlike CreateTable, this path leaves out WriteHeader, so the descriptors are still pending
  // when the records are added and one WriteChanges has to write everything.
  file->CreateFile();
  file->SetTableInfo(0, 1, 2, false, TDigest{}, "Claims of the year", 4096, 512, 0);
  file->SetFieldDescriptors({});
  for (std::int32_t n = 1; n <= 3; ++n) AppendRecord(*file, n);
  // An empty list given to a new file counts as changed, so the write of a zero-length descriptor
  // area really takes place here.
  EXPECT_TRUE(file->DescriptorsChanged());
  EXPECT_TRUE(file->WriteChanges(false, false));
  file->Close();
  bytes = testing::ReadWholeFile(Path("late.dat"));
  ASSERT_EQ(bytes.size(), 512u + 3 * 32);
  file->Open();
  for (std::int32_t n = 1; n <= 3; ++n) EXPECT_TRUE(RecordHolds(*file, n, n));
}

TEST_F(DataFileTest, ANewFileClosedWithoutAWriteKeepsWhatItWasGiven) {
  // A file just made is as loaded as one just opened: opening it again
  // changes nothing, and closing it writes what is pending.
  auto file = NewFile(Path());
  // Neither WriteHeader nor WriteChanges is called in this test; Close is the only step that can
  // bring the definitions and records to the disk.
  file->CreateFile();
  file->SetTableInfo(0, 1, 2, false, TDigest{}, "Claims of the year", 4096, 512, 0);
  file->SetFieldDescriptors(SampleFields());
  for (std::int32_t n = 1; n <= 2; ++n) AppendRecord(*file, n);
  // If this call loaded the header from disk again, the two records counted only in memory would
  // be lost.
  file->Open();
  EXPECT_EQ(file->GetRecordCount(), 2);
  file->Close();

  // A new object knows nothing of the first one, so what follows comes from the file alone.
  file = NewFile(Path());
  file->Open();
  EXPECT_EQ(file->GetRecordCount(), 2);
  EXPECT_EQ(file->Fields().size(), SampleFields().size());
  for (std::int32_t n = 1; n <= 2; ++n) EXPECT_TRUE(RecordHolds(*file, n, n));
}

// Each refused definition is built to break one limit and stay within the others, so the error
// code shows which check fired.
TEST_F(DataFileTest, LayoutLimitsOfTheDefinitions) {
  auto file = NewFile(Path());
  file->CreateFile();
  // Gives the file a valid layout first, so that the end of the test can show the refused ones
  // left it in place.
  file->SetFieldDescriptors(SampleFields());

  std::vector<FieldDescriptor> blobs;
  // At 9 bytes a field, 129 BLOB fields make a record of only 25 + 1161 = 1186 bytes, so the
  // number of BLOB fields is the only thing that is too large.
  for (int i = 0; i < 129; ++i) blobs.push_back(Field(Numbered("B", i), field_type::kBlob));
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors(blobs); }), KORVEL_BLOBLIMIT);

  // 25 + 128 x 514 = 65817 bytes: over the limit.
  std::vector<FieldDescriptor> wide;
  // A string takes two bytes more than its declared size, hence 514. The sum is more than the
  // 16-bit record size of the header can express.
  for (int i = 0; i < 128; ++i)
    wide.push_back(Field(Numbered("S", i), field_type::kString, 512));
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors(wide); }), KORVEL_RECTOOBIG);

  // 1025 integers of 5 bytes need 5150 bytes, well within a record, so only the field count is
  // over its limit.
  std::vector<FieldDescriptor> many(1025, Field("X", field_type::kInteger));
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors(many); }), KORVEL_FLDLIMIT);

  // A string has to declare a size; zero is refused as an invalid type and not taken as an empty
  // field.
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors({Field("S", field_type::kString, 0)}); }),
            KORVEL_INVALIDFLDTYPE);

  // None of the refused definitions changed anything.
  EXPECT_EQ(file->GetFieldCount(), 4);
  EXPECT_EQ(file->GetRecordSize(), kSampleRecordSize);
  file->Close();
}

TEST_F(DataFileTest, LongDefinitionTextsAreCutInMemoryAsOnDisk) {
  auto file = NewFile(Path());
  file->CreateFile();
  FieldDescriptor field = Field("Amount", field_type::kInteger);
  // Each text is too long by a different amount, and the letters differ too, so a limit or a value
  // taken from the wrong text shows.
  field.Description = std::string(kDescriptionLength + 7, 'd');
  field.MinValue = std::string(kValueTextLength + 3, '1');
  field.MaxValue = std::string(kValueTextLength + 4, '9');
  field.DefaultValue = std::string(kValueTextLength + 5, '5');
  file->SetFieldDescriptors({field});
  // What a reopen reads back is what the open file holds now.
  const FieldDescriptor& held = file->Fields().at(0);
  // Nothing has been written yet, so the cut must have happened when the definitions were set.
  EXPECT_EQ(held.Description, std::string(kDescriptionLength, 'd'));
  EXPECT_EQ(held.MinValue, std::string(kValueTextLength, '1'));
  EXPECT_EQ(held.MaxValue, std::string(kValueTextLength, '9'));
  EXPECT_EQ(held.DefaultValue, std::string(kValueTextLength, '5'));
  file->Close();
}

// ---------------------------------------------------------------------------
// Opening: version, signature and layout checks

TEST_F(DataFileTest, VersionsAndSignatures) {
  CreateTable(Path(), SampleFields(), 1);
  // The undamaged image; each case starts from its own copy, so changes do not add up.
  const std::string good = testing::ReadWholeFile(Path());

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    ErrorCode code;
  };
  // Byte 8 is the version and bytes 9 to 24 the digest. Versions below 6 report an old table and
  // those above 6 a bad signature, as long as the digest is intact. Version 0 therefore gives two
  // results: an old version with the digest present, damage when the digest is zeroed as well.
  const std::vector<Case> cases = {
      {"version 0", [](std::string& b) { b[8] = 0; }, KORVEL_OLDVERSION},
      {"version 3", [](std::string& b) { b[8] = 3; }, KORVEL_OLDVERSION},
      {"version 5", [](std::string& b) { b[8] = 5; }, KORVEL_OLDVERSION},
      {"version 7", [](std::string& b) { b[8] = 7; }, KORVEL_BADSIGNATURE},
      {"version 255", [](std::string& b) { b[8] = static_cast<char>(255); }, KORVEL_BADSIGNATURE},
      {"foreign digest", [](std::string& b) { b[12] = static_cast<char>(b[12] ^ 0x40); },
       KORVEL_BADSIGNATURE},
      {"version 6", [](std::string&) {}, KORVEL_NONE},
      // No signature at all is damage, not an older table.
      {"first 512 bytes zeroed", [](std::string& b) { std::fill_n(b.begin(), 512, '\0'); },
       KORVEL_HEADERCORRUPT},
      {"file cut to its zeroed first 40 bytes",
       [](std::string& b) { b.assign(40, '\0'); }, KORVEL_HEADERCORRUPT},
      {"digest zeroed", [](std::string& b) { std::fill_n(b.begin() + 9, 16, '\0'); },
       KORVEL_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.change(bytes);
    // The same file name is used again for each case; the object of the previous pass is gone by
    // then.
    testing::WriteWholeFile(Path("v.dat"), bytes);
    auto file = NewFile(Path("v.dat"));
    EXPECT_EQ(CodeOf([&] { file->Open(); }), c.code) << c.what;
    // Written as one condition so that the undamaged version 6 case passes here: its code is
    // KORVEL_NONE and the left side is already false.
    EXPECT_FALSE(c.code != KORVEL_NONE && file->IsOpen()) << c.what;
  }
}

TEST_F(DataFileTest, TheDefaultSignatureIsAlwaysAccepted) {
  // Written by an engine with the default signature, opened by another.
  CreateTable(Path(), SampleFields(), 1);
  TDataEngine other;
  // Set before StartEngine, so the engine runs with its own signature from the start.
  other.SetEngineSignature("Another product");
  other.StartEngine("korvel.lck");
  FakeOwner owner(other);
  {
    // The block ends the life of both files before the fixture's engine opens own.dat.
    TDataFile file(other, owner);
    file.SetFileName(Path());
    file.Open();
    EXPECT_EQ(file.GetRecordCount(), 1);
    file.Close();

    // Its own digest opens with it, and nowhere else.
    TDataFile own(other, owner);
    own.SetFileName(Path("own.dat"));
    own.CreateFile();
    own.SetTableInfo(0, 0, 0, false, {}, "", 4096, 512, 0);
    own.SetFieldDescriptors(SampleFields());
    own.WriteHeader(true);
    own.Close();
    // Opening after the Close makes the engine read the digest back from the file, which a file
    // that was merely created would not show.
    own.Open();
    own.Close();
  }
  // This file belongs to the fixture's engine with the default signature, so a foreign digest is
  // refused even though the rest of the file is in order.
  auto file = NewFile(Path("own.dat"));
  EXPECT_EQ(CodeOf([&] { file->Open(); }), KORVEL_BADSIGNATURE);
}

// Every header and descriptor field pushed out of range: the open fails
// with the corrupt-header error, and never reads or writes out of bounds.
TEST_F(DataFileTest, CorruptedFilesOpenWithAnEngineError) {
  // Three records make 4 the next number in the header, so the values 4 and 5 used below are the
  // first ones past a limit.
  CreateTable(Path(), SampleFields(), 3);
  const std::string good = testing::ReadWholeFile(Path());
  // Constants with a constant initializer can be used in a lambda without being captured, which is
  // why the cases below have empty capture lists.
  const std::size_t d2 = 512 + 768;      // descriptor of field 2 (Name)
  const std::size_t d3 = 512 + 2 * 768;  // field 3 (Amount)
  const std::size_t d4 = 512 + 3 * 768;  // field 4 (Notes)

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
  };
  // Each case leaves the version and the digest alone, so the open gets past the signature checks
  // to the layout checks. With three records, free chain 4 points one slot too far, record count 4
  // exceeds the slots, and next number 5 claims a fourth record that the file does not have.
  const std::vector<Case> cases = {
      {"field count 1025", [](std::string& b) { Store16At(b, 47, 1025); }},
      {"field count 65535", [](std::string& b) { Store16At(b, 47, 65535); }},
      {"field count one short", [](std::string& b) { Store16At(b, 47, 3); }},
      {"field count one more", [](std::string& b) { Store16At(b, 47, 5); }},
      {"record size 0", [](std::string& b) { Store16At(b, 45, 0); }},
      {"record size 7", [](std::string& b) { Store16At(b, 45, 7); }},
      {"record size 104", [](std::string& b) { Store16At(b, 45, 104); }},
      {"record size 65535", [](std::string& b) { Store16At(b, 45, 65535); }},
      {"BLOB field count 0", [](std::string& b) { Store16At(b, 49, 0); }},
      {"BLOB field count 200", [](std::string& b) { Store16At(b, 49, 200); }},
      {"BLOB block size 0", [](std::string& b) { Store32At(b, 51, 0); }},
      {"index page size 0", [](std::string& b) { Store32At(b, 59, 0); }},
      {"index page size 1 GB", [](std::string& b) { Store32At(b, 59, 1 << 30); }},
      {"next number 0", [](std::string& b) { Store32At(b, 29, 0); }},
      {"next number negative", [](std::string& b) { Store32At(b, 29, -7); }},
      {"free chain negative", [](std::string& b) { Store32At(b, 25, -1); }},
      {"free chain past the records", [](std::string& b) { Store32At(b, 25, 4); }},
      {"record count negative", [](std::string& b) { Store32At(b, 41, -1); }},
      {"record count past the records", [](std::string& b) { Store32At(b, 41, 4); }},
      // The header may count only records the file holds: an append past
      // the end would leave a hole of zero records that read as live.
      {"next number past the file", [](std::string& b) { Store32At(b, 29, 5); }},
      {"next number 2^31-1", [](std::string& b) { Store32At(b, 29, 0x7FFFFFFF); }},
      {"last record cut short", [](std::string& b) { b.resize(b.size() - 1); }},
      {"description length 200", [](std::string& b) { b[71] = static_cast<char>(200); }},
      {"file cut inside the descriptors", [](std::string& b) { b.resize(600); }},
      {"descriptor number 0", [](std::string& b) { Store16At(b, d2, 0); }},
      {"descriptor number 9", [](std::string& b) { Store16At(b, d2, 9); }},
      {"name length 61", [](std::string& b) { b[d2 + 2] = 61; }},
      {"description length 255", [](std::string& b) { b[d2 + 63] = static_cast<char>(255); }},
      {"type 0", [](std::string& b) { b[d2 + 164] = 0; }},
      {"type 13", [](std::string& b) { b[d2 + 164] = 13; }},
      {"type 255", [](std::string& b) { b[d2 + 164] = static_cast<char>(255); }},
      {"string size 0", [](std::string& b) { Store16At(b, d2 + 166, 0); }},
      {"string size 600", [](std::string& b) { Store16At(b, d2 + 166, 600); }},
      {"wide string of 300",
       [](std::string& b) {
         b[d2 + 165] = 32;
         Store16At(b, d2 + 166, 300);
       }},
      {"stored size 60000", [](std::string& b) { Store16At(b, d2 + 169, 60000); }},
      {"stored size 0", [](std::string& b) { Store16At(b, d2 + 169, 0); }},
      {"offset 0", [](std::string& b) { Store16At(b, d2 + 172, 0); }},
      {"offset past the record", [](std::string& b) { Store16At(b, d2 + 172, 65000); }},
      {"decimals on a string",
       [](std::string& b) {
         // Declared and stored decimals are set to the same value, so the two agree and only the
         // field's type makes them wrong.
         b[d2 + 168] = 2;
         b[d2 + 171] = 2;
       }},
      {"stored decimals differ", [](std::string& b) { b[d3 + 171] = 9; }},
      {"character case 3", [](std::string& b) { b[d2 + 175] = 3; }},
      {"BLOB compression 10", [](std::string& b) { b[d4 + 479] = 10; }},
      {"default text length 101", [](std::string& b) { b[d2 + 378] = 101; }},
      {"minimum text length 255", [](std::string& b) { b[d2 + 176] = static_cast<char>(255); }},
      {"BLOB turned integer", [](std::string& b) { b[d4 + 164] = field_type::kInteger; }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.change(bytes);
    testing::WriteWholeFile(Path("bad.dat"), bytes);
    auto file = NewFile(Path("bad.dat"));
    // Damage of whatever kind has to give this one code. A record size of 0 or a huge field count
    // must be caught before it is used in a division or an allocation.
    EXPECT_EQ(CodeOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT) << c.what;
    EXPECT_FALSE(file->IsOpen()) << c.what;
    // The file is left exactly as it was.
    EXPECT_EQ(testing::ReadWholeFile(Path("bad.dat")), bytes) << c.what;
  }
}

TEST_F(DataFileTest, InMemoryStateNeverReachesTheDescriptorImage) {
  CreateTable(Path(), SampleFields(), 1);
  std::string bytes = testing::ReadWholeFile(Path());
  // Another writer left bytes in the descriptor's reserved tail.
  for (std::size_t i = 481; i < 768; ++i) bytes[512 + i] = static_cast<char>(0xA5);
  // Written while no file object is open, so the open below reads the foreign bytes together with
  // the valid descriptor.
  testing::WriteWholeFile(Path(), bytes);

  auto file = NewFile(Path());
  file->Open();
  // Copies the held descriptor, so the change takes effect only through UpdateFieldDescriptor.
  FieldDescriptor renamed = *file->GetFieldDescriptor(1);
  renamed.Name = "Key";
  file->UpdateFieldDescriptor(1, renamed);
  // Called without force: the changed descriptor alone must be reason enough to write.
  file->WriteHeader(false);
  file->Close();
  bytes = testing::ReadWholeFile(Path());
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 512;
  // The tail comes out as zeros although it was read as 0xA5, so the descriptor is written as a
  // fresh image and not patched into the bytes that were read.
  EXPECT_TRUE(std::all_of(d + 481, d + 768, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(bytes.substr(512 + 3, 3), "Key");
}

TEST_F(DataFileTest, HeaderReadAgainMustMatchTheLoadedLayout) {
  CreateTable(Path(), SampleFields(), 2);
  auto file = NewFile(Path());
  file->Open();
  EXPECT_FALSE(file->HeaderChanged());

  // Another writer moves only the counter: seen as a change.
  std::string bytes = testing::ReadWholeFile(Path());
  // Bytes 0 to 3 hold the update counter. A step of 5 stands for several header writes by another
  // process.
  Store32At(bytes, 0, Load32At(bytes, 0) + 5);
  testing::WriteWholeFile(Path(), bytes);
  // Compares the counter on disk with the loaded one; the header itself still fits, so no error is
  // raised.
  EXPECT_TRUE(file->HeaderChanged());

  // A header that no longer fits the loaded records is refused; the one in
  // memory stays.
  Store16At(bytes, 45, kSampleRecordSize + 8);
  testing::WriteWholeFile(Path(), bytes);
  // A record size of 104 would put record 2 at another offset than the loaded 96 does, so
  // HeaderChanged raises and does not take the new header over.
  EXPECT_EQ(CodeOf([&] { file->HeaderChanged(); }), KORVEL_HEADERCORRUPT);
  EXPECT_EQ(file->GetRecordSize(), kSampleRecordSize);
  // Reads with the old size of 96, which shows that the refused header replaced nothing in memory.
  EXPECT_TRUE(RecordHolds(*file, 2, 2));
}

// ---------------------------------------------------------------------------
// Header writes

TEST_F(DataFileTest, UpdateCounterRisesByOnePerHeaderWrite) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  // CreateTable has already written the header, so the test measures from the value found and does
  // not assume zero.
  const std::int32_t start = Load32At(testing::ReadWholeFile(Path()), 0);
  EXPECT_EQ(file->GetUpdateCounter(), start);

  EXPECT_FALSE(file->WriteHeader(false));  // nothing changed: nothing written
  EXPECT_EQ(Load32At(testing::ReadWholeFile(Path()), 0), start);
  for (int i = 1; i <= 3; ++i) {
    // The argument forces the write although nothing changed, and a forced write counts as well.
    EXPECT_TRUE(file->WriteHeader(true));
    EXPECT_EQ(Load32At(testing::ReadWholeFile(Path()), 0), start + i);
  }
  // The last auto-increment value sits at byte 37. Changing it marks the header, so the unforced
  // write below does its work.
  file->SetLastAutoInc(17);
  EXPECT_TRUE(file->IsHeaderChanged());
  EXPECT_TRUE(file->WriteHeader(false));
  EXPECT_EQ(Load32At(testing::ReadWholeFile(Path()), 0), start + 4);
  EXPECT_EQ(Load32At(testing::ReadWholeFile(Path()), 37), 17);
  // MarkHeaderChanged counts one more; the write that follows another.
  file->MarkHeaderChanged();
  // The mark raises the counter in memory at once, so one mark and one write move the counter on
  // disk by two, from start + 4 to start + 6.
  EXPECT_EQ(file->GetUpdateCounter(), start + 5);
  file->WriteHeader(false);
  EXPECT_EQ(Load32At(testing::ReadWholeFile(Path()), 0), start + 6);
}

TEST_F(DataFileTest, CountersAndSetters) {
  auto file = NewFile(Path());
  file->CreateFile();
  file->SetTableInfo(0, 0, 0, false, {}, "", 4096, 512, 0);
  file->SetFieldDescriptors(SampleFields());
  file->WriteHeader(true);
  // A written header counts as unchanged, which makes the flag usable as the result of the setters
  // that follow.
  EXPECT_FALSE(file->IsHeaderChanged());

  file->SetRecordCount(0);  // same value: nothing to write
  file->SetLastAutoInc(0);
  file->SetLastRecordID(0);
  EXPECT_FALSE(file->IsHeaderChanged());

  EXPECT_EQ(file->TakeNextRecordID(), 1);
  EXPECT_TRUE(file->IsHeaderChanged());
  // The largest 32-bit id. The next one must start again at 1, since adding one would overflow and
  // a negative or zero id is not handed out.
  file->SetLastRecordID(2147483647);
  EXPECT_EQ(file->TakeNextRecordID(), 1);
  EXPECT_EQ(file->TakeNextBlobID(), 1);
  EXPECT_EQ(file->TakeNextBlobID(), 2);
  file->WriteHeader(false);
  // The BLOB id counter lives in the header: set it near the end directly.
  file->Close();
  std::string bytes = testing::ReadWholeFile(Path());
  // Byte 55 holds the last BLOB id handed out, so it is 2 after two calls.
  EXPECT_EQ(Load32At(bytes, 55), 2);
  // One below the largest value: the first call then returns 2147483647 itself and the second
  // shows the wrap to 1.
  Store32At(bytes, 55, 2147483646);
  testing::WriteWholeFile(Path(), bytes);
  file->Open();
  EXPECT_EQ(file->TakeNextBlobID(), 2147483647);
  EXPECT_EQ(file->TakeNextBlobID(), 1);

  file->DecRecordCount();
  EXPECT_EQ(file->GetRecordCount(), 0);  // never below 0
  EXPECT_EQ(file->GetFreeRecord(), 1);   // empty chain: the next record
  // Slot 5 does not exist in a file without records. Accepting it would write a chain head that
  // Open refuses.
  EXPECT_EQ(CodeOf([&] { file->SetFreeRecord(5); }), KORVEL_FILECORRUPT);
  file->Close();
}

TEST_F(DataFileTest, CloseWritesWhatIsPending) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  // The records stay in the cache and the raised counts in the header in memory until something
  // writes them.
  AppendRecord(*file, 1);
  AppendRecord(*file, 2);
  file->Close();  // no explicit flush
  file->Open();
  EXPECT_EQ(file->GetPhysicalRecordCount(), 2);
  EXPECT_EQ(file->GetRecordCount(), 2);
  EXPECT_TRUE(RecordHolds(*file, 2, 2));
}

TEST_F(DataFileTest, EmptyFileCutsTheRecordsAndResetsTheCounters) {
  CreateTable(Path(), SampleFields(), 5);
  auto file = NewFile(Path());
  file->Open();
  // Moves the last id from 5 to 6, away from the number of records, before the reset is checked.
  file->TakeNextRecordID();
  file->EmptyFile();
  EXPECT_EQ(file->GetPhysicalRecordCount(), 0);
  EXPECT_EQ(file->GetRecordCount(), 0);
  EXPECT_EQ(file->GetLastRecordID(), 0);
  EXPECT_EQ(file->GetFreeRecord(), 1);
  // The size is read before Close, so the cut happens in EmptyFile itself. What is left is the
  // header and four descriptors, 3584 bytes.
  EXPECT_EQ(testing::ReadWholeFile(Path()).size(), static_cast<std::size_t>(kSampleFirstRecord));
  file->Close();
  file->Open();
  EXPECT_EQ(file->GetPhysicalRecordCount(), 0);
  // The descriptors lie in front of the cut and survive it.
  EXPECT_EQ(file->GetFieldCount(), 4);
}

// ---------------------------------------------------------------------------
// The free-record chain

// Random appends and deletes against a model: deleted records come back
// last in, first out; the chain survives closing and opening.
TEST_F(DataFileTest, FreeRecordsAreReusedLastInFirstOut) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  // The seed is fixed and the sequence of mt19937 is laid down by the standard. Taking remainders
  // instead of using a distribution class, whose results differ between libraries, makes a failing
  // step repeatable elsewhere.
  std::mt19937 random(20240611);
  // The back of the vector is the head of the chain, the record the file should hand out next.
  std::vector<std::int32_t> freeStack;
  std::map<std::int32_t, std::int32_t> live;  // record number -> id
  std::int32_t physical = 0;
  std::int32_t nextId = 1;

  for (int step = 0; step < 1500; ++step) {
    // Six values in ten append, three delete and one closes and reopens. With no live record the
    // append is taken regardless, so the choice of a victim below does not divide by zero.
    const unsigned roll = random() % 10;
    if (roll < 6 || live.empty()) {
      // The model decides first, before AllocRecord changes the file: the latest freed record if
      // there is one, otherwise a new slot at the end.
      const std::int32_t expected = freeStack.empty() ? physical + 1 : freeStack.back();
      TRecord* record = nullptr;
      ASSERT_TRUE(file->AllocRecord(nullptr, record));
      ASSERT_EQ(record->Number(), expected) << "step " << step;
      FillRecord(*record, nextId);
      file->ReleaseBuffer(record);
      if (freeStack.empty()) {
        ++physical;
      } else {
        freeStack.pop_back();
      }
      // The record count of the header is left out of this test: neither IncRecordCount nor
      // DecRecordCount is called, and only numbers and chain are compared.
      live[expected] = nextId++;
    } else if (roll < 9) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(random() % live.size()));
      TBuffer* buffer = nullptr;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, it->first, false, kReadDirectionNone, buffer));
      // The slot is fetched into a buffer first, because freeing it rewrites the status and link
      // bytes of that record.
      file->FreeRecordSlot(*static_cast<TRecord*>(buffer));
      file->ReleaseBuffer(buffer);
      freeStack.push_back(it->first);
      live.erase(it);
    } else {
      file->WriteChanges(false, false);
      file->Close();
      file->Open();
    }
    // Checked after each step, reopening included, so an error in the chain is caught where it
    // arises and not many steps later.
    ASSERT_EQ(file->GetFreeRecord(), freeStack.empty() ? physical + 1 : freeStack.back());
  }
  file->Close();
  file->Open();
  std::int32_t length = 0;
  bool sound = false;
  // The return value says that the walk was carried out; whether the chain is in order comes back
  // in sound. The two are checked apart.
  ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
  EXPECT_TRUE(sound);
  EXPECT_EQ(length, static_cast<std::int32_t>(freeStack.size()));
  EXPECT_EQ(file->GetPhysicalRecordCount(), physical);
  for (const auto& [n, id] : live) EXPECT_TRUE(RecordHolds(*file, n, id)) << n;
}

// Random appends, reuses, updates, deletes and reads of whole records
// against a model (record number -> the bytes from +5 on), through a cache
// small enough to evict and with read runs both ways; the file is flushed,
// closed and opened again now and then. At each flush the file itself is
// compared with the model: every record image (deciphered one record at a
// time when the table is encrypted), the free chain through the links, the
// counters of the header.
// A cursor that asks for read runs of a length it is given.
class ReadAheadCursor final : public ICacheCursor {
 public:
  bool ReadLockTable() override { return false; }
  // Ignores its argument and returns the field, so the test sets the length of the next read run
  // by assigning count.
  std::int32_t GetReadAheadCount(std::uint8_t) override { return count; }
  std::int32_t count = 1;
};

TEST_F(DataFileTest, RandomRecordWorkMatchesAModel) {
  using Bytes = std::vector<std::uint8_t>;
  constexpr std::size_t kBody = kRecordIdOffset;
  // Everything after the status byte and the four link bytes: 96 - 5 = 91 bytes, the record id and
  // the hash included.
  constexpr std::size_t kBodySize = kSampleRecordSize - kBody;
  // The table grows well past 16 records, so buffers have to be written back and read again in the
  // middle of the run.
  engine_.SetMaxTableDataBufferCount(16);
  // Also set for the plain run, where CreateTable passes an empty check block and the cipher stays
  // unused.
  owner_.SetPassword("model");

  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string path = Path(encrypted ? "model_e.dat" : "model.dat");
    CreateTable(path, SampleFields(), 0, encrypted);
    auto file = NewFile(path);
    file->Open();
    std::mt19937 random(encrypted ? 1234567u : 7654321u);
    std::map<std::int32_t, Bytes> live;   // record number -> bytes from +5
    // Freeing a record must change its status and link only. Keeping the old bytes lets the test
    // check that the rest is untouched.
    std::map<std::int32_t, Bytes> freed;  // as they were when deleted
    std::vector<std::int32_t> freeStack;  // the chain's head last
    std::int32_t physical = 0;
    ReadAheadCursor cursor;

    // The map must not be empty, because the remainder divides by its size. The branches that use
    // live follow the test for live.empty(), and the one that uses freed tests it first.
    auto pick = [&](const std::map<std::int32_t, Bytes>& from) {
      auto it = from.begin();
      std::advance(it, static_cast<long>(random() % from.size()));
      return it->first;
    };
    // Checks raw record bytes, so it serves both a cache buffer and an image from the disk. The
    // result carries the record number and the reason into the failure text.
    auto holds = [&](std::int32_t n, const std::uint8_t* data) -> ::testing::AssertionResult {
      const auto it = live.find(n);
      if (it != live.end()) {
        if (data[kRecordStatusOffset] != kRecordInUse ||
            le::LoadI32(data + kRecordLinkOffset) != n) {
          return ::testing::AssertionFailure() << "record " << n << ": prefix of a live record";
        }
        if (!std::equal(it->second.begin(), it->second.end(), data + kBody)) {
          return ::testing::AssertionFailure() << "record " << n << ": bytes differ";
        }
        return ::testing::AssertionSuccess();
      }
      const auto at = std::find(freeStack.begin(), freeStack.end(), n);
      if (at == freeStack.end()) {
        return ::testing::AssertionFailure() << "record " << n << " unknown";
      }
      // Each free record links to the one freed before it, and the oldest links to 0. After
      // freeing 4, 9 and 2 in that order, 2 links to 9, 9 to 4, and 4 to 0.
      const std::int32_t link = at == freeStack.begin() ? 0 : *(at - 1);
      if (data[kRecordStatusOffset] != kRecordFree ||
          le::LoadI32(data + kRecordLinkOffset) != link) {
        return ::testing::AssertionFailure() << "record " << n << ": not linked as free";
      }
      const Bytes& body = freed.at(n);
      if (!std::equal(body.begin(), body.end(), data + kBody)) {
        return ::testing::AssertionFailure() << "record " << n << ": freeing changed its bytes";
      }
      return ::testing::AssertionSuccess();
    };
    auto direction = [&] {
      // Run lengths from 1 to 12 stay below the 16 buffers of the cache but are long enough to
      // push other records out.
      cursor.count = 1 + static_cast<std::int32_t>(random() % 12);
      const unsigned d = random() % 3;
      return d == 0 ? kReadDirectionNone : d == 1 ? kReadDirectionForward : kReadDirectionBackward;
    };
    // Valid only right after a complete flush or a close, when the file should hold exactly what
    // the model does.
    auto checkDisk = [&] {
      const std::string bytes = testing::ReadWholeFile(path);
      // Comes first because the loop below cuts record images out of this string; a shorter file
      // would be read past its end.
      ASSERT_EQ(bytes.size(),
                static_cast<std::size_t>(kSampleFirstRecord + physical * kSampleRecordSize));
      EXPECT_EQ(Load32At(bytes, 25), freeStack.empty() ? 0 : freeStack.back());
      EXPECT_EQ(Load32At(bytes, 29), physical + 1);
      EXPECT_EQ(Load32At(bytes, 41), static_cast<std::int32_t>(live.size()));
      for (std::int32_t n = 1; n <= physical; ++n) {
        Bytes image(bytes.begin() + kSampleFirstRecord + (n - 1) * kSampleRecordSize,
                    bytes.begin() + kSampleFirstRecord + n * kSampleRecordSize);
        // Deciphers a copy of one record, so the string with the whole file stays as it was read.
        if (encrypted) owner_.DecryptBuffer(image.data(), image.size());
        ASSERT_TRUE(holds(n, image.data()));
      }
    };

    for (int step = 0; step < 2500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Out of 100: 35 append, 20 update, 17 delete, 16 read, 3 delete a free record again, 4
      // flush, 3 close and reopen, and 2 write the records alone.
      const unsigned roll = random() % 100;
      // Falling back to an append when nothing is live also guarantees at least one slot for the
      // branches below that take a remainder by physical.
      if (roll < 35 || live.empty()) {
        const std::int32_t expected = freeStack.empty() ? physical + 1 : freeStack.back();
        TRecord* record = nullptr;
        ASSERT_TRUE(file->AllocRecord(&cursor, record));
        ASSERT_EQ(record->Number(), expected);
        EXPECT_EQ(record->GetStatus(), kRecordInUse);
        // A slot taken from the chain still had the number of the next free record here, so
        // AllocRecord must have put back its own number.
        EXPECT_EQ(record->GetRecordLink(), expected);
        Bytes body(kBodySize);
        for (std::uint8_t& b : body) b = static_cast<std::uint8_t>(random());
        // Fills the record id and the hash with random bytes too. The file must carry them through
        // as they are and leave status and link alone.
        std::copy(body.begin(), body.end(), record->Data() + kBody);
        // The bytes were written through a plain pointer, which the buffer cannot notice. Without
        // the mark the cache could drop them on eviction.
        record->SetDirty(true);
        file->ReleaseBuffer(record);
        file->IncRecordCount();
        if (freeStack.empty()) {
          ++physical;
        } else {
          freeStack.pop_back();
          // A reused slot belongs to live again; left in freed, it could be picked for the
          // repeated deletion further down.
          freed.erase(expected);
        }
        live[expected] = std::move(body);
      } else if (roll < 55) {
        // An update of a random stretch, seen right before it.
        const std::int32_t n = pick(live);
        TBuffer* buffer = nullptr;
        ASSERT_TRUE(file->GetBuffer(&cursor, 0, n, true, direction(), buffer));
        // Compares before the update, so a record spoilt by eviction or read-ahead is reported
        // here and not hidden by the new bytes.
        EXPECT_TRUE(holds(n, buffer->Data()));
        Bytes& body = live[n];
        const std::size_t from = random() % kBodySize;
        // from lies in 0 to 90 and to ends between from + 1 and 91. With from = 90 the remainder
        // is taken by 1, so to is 91 and one byte changes.
        const std::size_t to = from + 1 + random() % (kBodySize - from);
        for (std::size_t i = from; i < to; ++i) body[i] = static_cast<std::uint8_t>(random());
        std::copy(body.begin() + from, body.begin() + to, buffer->Data() + kBody + from);
        buffer->SetDirty(true);
        file->ReleaseBuffer(buffer);
      } else if (roll < 72) {
        const std::int32_t n = pick(live);
        TBuffer* buffer = nullptr;
        ASSERT_TRUE(file->GetBuffer(&cursor, 0, n, true, direction(), buffer));
        file->FreeRecordSlot(*static_cast<TRecord*>(buffer));
        file->ReleaseBuffer(buffer);
        file->DecRecordCount();
        // The bytes move to freed before the entry is erased from live; the other order would lose
        // what the slot must still contain.
        freed[n] = std::move(live[n]);
        live.erase(n);
        freeStack.push_back(n);
      } else if (roll < 88) {
        // Takes any slot, live or free, since holds knows what to expect of both.
        const std::int32_t n = 1 + static_cast<std::int32_t>(random() % physical);
        TBuffer* buffer = nullptr;
        ASSERT_TRUE(file->GetBuffer(&cursor, 0, n, true, direction(), buffer));
        EXPECT_TRUE(holds(n, buffer->Data()));
        file->ReleaseBuffer(buffer);
      } else if (roll < 91) {
        // Deleting a free record again is refused and changes nothing.
        if (freed.empty()) continue;
        const std::int32_t n = pick(freed);
        TBuffer* buffer = nullptr;
        ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, kReadDirectionNone, buffer));
        EXPECT_EQ(CodeOf([&] { file->FreeRecordSlot(*static_cast<TRecord*>(buffer)); }),
                  KORVEL_FILECORRUPT);
        // The refused call must not have touched the buffer, otherwise a wrong link could reach
        // the disk later.
        EXPECT_TRUE(holds(n, buffer->Data()));
        file->ReleaseBuffer(buffer);
      } else if (roll < 95) {
        // Asks for no flush by the operating system; reading the file back needs only the write.
        file->WriteChanges(false, false);
        checkDisk();
      } else if (roll < 98) {
        file->Close();  // writes what is pending
        checkDisk();
        file->Open();
      } else {
        // Leaves the header on disk behind the records, so the disk is not compared here. Later
        // flushes must still bring both into line.
        file->WriteDirtyBuffers(false);  // records without the header
      }
      ASSERT_EQ(file->GetFreeRecord(), freeStack.empty() ? physical + 1 : freeStack.back());
      ASSERT_EQ(file->GetRecordCount(), static_cast<std::int32_t>(live.size()));
      ASSERT_EQ(file->GetPhysicalRecordCount(), physical);
      // An ASSERT inside the checkDisk lambda leaves only the lambda. This line ends the test
      // instead of going on with a model and a file that no longer agree.
      if (::testing::Test::HasFatalFailure()) return;
    }
    file->Close();
    // The last comparison after Close covers the steps since the latest flush in the loop.
    checkDisk();
    file->Open();
    std::int32_t length = 0;
    bool sound = false;
    ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
    EXPECT_TRUE(sound);
    EXPECT_EQ(length, static_cast<std::int32_t>(freeStack.size()));
    for (std::int32_t n = 1; n <= physical; ++n) {
      TBuffer* buffer = nullptr;
      ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, true, kReadDirectionForward, buffer));
      EXPECT_TRUE(holds(n, buffer->Data()));
      file->ReleaseBuffer(buffer);
    }
    file->Close();
  }
}

TEST_F(DataFileTest, DamagedFreeChainNeverHandsOutALiveRecord) {
  CreateTable(Path(), SampleFields(), 4);
  const std::string good = testing::ReadWholeFile(Path());
  // The byte position of record n, for instance 3584 + 2 * 96 = 3776 for record 3.
  auto recordAt = [](std::int32_t n) { return kSampleFirstRecord + (n - 1) * kSampleRecordSize; };

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
  };
  // The heads 2 and 3 are within the four records, so the header passes the open and the fault
  // shows only when the chain is followed.
  const std::vector<Case> cases = {
      {"head on a live record", [](std::string& b) { Store32At(b, 25, 2); }},
      {"head on a live record whose link looks free",
       [&](std::string& b) {
         Store32At(b, 25, 2);
         // A link of 0 is what the last free record has, so the link alone looks right. The status
         // byte, still "in use", has to decide.
         Store32At(b, recordAt(2) + 1, 0);
       }},
      {"free record linking to itself",
       [&](std::string& b) {
         // The record is properly marked as free, but handing it out would make record 3 the head
         // again and so hand it out a second time.
         Store32At(b, 25, 3);
         b[recordAt(3)] = kRecordFree;
         Store32At(b, recordAt(3) + 1, 3);
       }},
      {"free record linking past the file",
       [&](std::string& b) {
         // The head itself is sound here, but taking it would store 99 as the next head in a file
         // of four records.
         Store32At(b, 25, 3);
         b[recordAt(3)] = kRecordFree;
         Store32At(b, recordAt(3) + 1, 99);
       }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.change(bytes);
    testing::WriteWholeFile(Path("chain.dat"), bytes);
    auto file = NewFile(Path("chain.dat"));
    file->Open();
    TRecord* record = nullptr;
    EXPECT_EQ(CodeOf([&] { file->AllocRecord(nullptr, record); }), KORVEL_FILECORRUPT) << c.what;
    // The pointer stays null after the error, so a caller cannot write into a record it did not
    // get.
    EXPECT_EQ(record, nullptr);
    std::int32_t length = 0;
    // Starts as true, so the false expected below must have been set by the walk.
    bool sound = true;
    ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
    EXPECT_FALSE(sound) << c.what;
    file->Close();
    // Neither the refused allocation nor the Close may write anything, not even a raised counter.
    EXPECT_EQ(testing::ReadWholeFile(Path("chain.dat")), bytes) << c.what;
  }

  // A loop through two free records: the walk stops after the records of
  // the file.
  std::string bytes = good;
  // Records 1 and 2 are both marked as free and link to each other. Each link is in range and each
  // status is right, so only a bound on the length can end the walk.
  Store32At(bytes, 25, 1);
  bytes[recordAt(1)] = kRecordFree;
  Store32At(bytes, recordAt(1) + 1, 2);
  bytes[recordAt(2)] = kRecordFree;
  Store32At(bytes, recordAt(2) + 1, 1);
  testing::WriteWholeFile(Path("loop.dat"), bytes);
  auto file = NewFile(Path("loop.dat"));
  file->Open();
  std::int32_t length = 0;
  bool sound = true;
  ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
  EXPECT_FALSE(sound);
  EXPECT_LE(length, 4);

  // Freeing a free record twice would close such a loop.
  TBuffer* buffer = nullptr;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, false, kReadDirectionNone, buffer));
  // Record 1 is the head already. Freeing it again would store its own number as its link.
  EXPECT_EQ(CodeOf([&] { file->FreeRecordSlot(*static_cast<TRecord*>(buffer)); }),
            KORVEL_FILECORRUPT);
  file->ReleaseBuffer(buffer);
}

// ---------------------------------------------------------------------------
// Durability: records and descriptors reach the disk before the header

using table_file_test::RecordingFile;

// The positions of the header writes, and whether a flush stands between
// every earlier write and each header write, and after the last one.
void ExpectHeaderLastAndFlushed(const std::vector<RecordingFile::Event>& events) {
  // An index equal to events.size() stands for "not found", which the assertion below turns into a
  // failure.
  std::size_t header = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Keeps the last write at offset 0, since only the header that stands at the end publishes the
    // records.
    if (events[i].kind == 'w' && events[i].offset == 0) header = i;
  }
  ASSERT_LT(header, events.size()) << "no header write";
  std::size_t lastData = events.size();
  for (std::size_t i = 0; i < header; ++i) {
    // Data means descriptors and records, which start at byte 512. The last such write is enough:
    // a flush after it covers the earlier ones too.
    if (events[i].kind == 'w' && events[i].offset >= 512) lastData = i;
  }
  ASSERT_LT(lastData, header) << "nothing written before the header";
  bool flushedBetween = false;
  // Passes for write 3776, flush, write 0, flush. Without the first flush, the header could reach
  // the disk ahead of the records it counts, and a power loss would leave it counting slots that
  // were not stored.
  for (std::size_t i = lastData + 1; i < header; ++i) flushedBetween |= events[i].kind == 'f';
  EXPECT_TRUE(flushedBetween) << "header written before the data reached the disk";
  bool flushedAfter = false;
  for (std::size_t i = header + 1; i < events.size(); ++i) flushedAfter |= events[i].kind == 'f';
  EXPECT_TRUE(flushedAfter) << "header not flushed";
  // A write after the header would be outside the order that was just checked.
  for (std::size_t i = header + 1; i < events.size(); ++i) {
    EXPECT_NE(events[i].kind, 'w') << "written after the header";
  }
}

TEST_F(DataFileTest, ForcedFlushWritesTheHeaderAfterTheDataReachedTheDisk) {
  CreateTable(Path(), SampleFields(), 2);
  // Holds a copy of the table's bytes and notes writes and flushes, which a real file does not
  // show afterwards.
  RecordingFile disk(engine_, table_file_test::ReadBytes(Path()));
  auto file = NewFile("recording.dat");
  // From here on the file works on the recorder instead of opening a file of its name, so
  // recording.dat need not exist.
  file->OpenShared(disk, false);
  file->Open();
  owner_.forceFlush = true;

  // The table's flush.
  AppendRecord(*file, 3);
  AppendRecord(*file, 4);
  // Drops what the open and the appends caused, so that only the events of the following call are
  // judged.
  disk.Events().clear();
  EXPECT_TRUE(file->WriteChanges(false, false));
  ExpectHeaderLastAndFlushed(disk.Events());

  // The cache written back on its own, then the header forced.
  AppendRecord(*file, 5);
  disk.Events().clear();
  // Records and header go out in two separate calls here. The required flush must still fall
  // between them, whichever of the two calls issues it.
  file->WriteDirtyBuffers(false);
  file->WriteHeader(true);
  ExpectHeaderLastAndFlushed(disk.Events());

  // Changed descriptors go before the header that counts them.
  FieldDescriptor renamed = *file->GetFieldDescriptor(2);
  renamed.Name = "Patient";
  file->UpdateFieldDescriptor(2, renamed);
  // Gives the header a change of its own besides the descriptor, so both kinds of data are pending
  // in one unforced write.
  file->SetLastAutoInc(9);
  disk.Events().clear();
  file->WriteHeader(false);
  ExpectHeaderLastAndFlushed(disk.Events());

  // An OS flush asked by the table orders the same way without the session
  // setting.
  owner_.forceFlush = false;
  AppendRecord(*file, 6);
  disk.Events().clear();
  // The second argument asks for the flush, with the owner's ForceBufferFlush switched off just
  // above.
  file->WriteChanges(false, true);
  ExpectHeaderLastAndFlushed(disk.Events());

  // Without either, nothing is flushed.
  AppendRecord(*file, 7);
  disk.Events().clear();
  file->WriteChanges(false, false);
  EXPECT_TRUE(std::none_of(disk.Events().begin(), disk.Events().end(),
                           [](const RecordingFile::Event& e) { return e.kind == 'f'; }));
  file->Close();
}

// ---------------------------------------------------------------------------
// Destruction writes back like Close

TEST_F(DataFileTest, DestroyedDataAndIndexFilesStayInAgreement) {
  // Data and index are two files that describe the same records. If only one of them were written
  // back, keys would point at missing records or records would have no key.
  CreateTable(Path(), SampleFields(), 2);
  table_file_test::FakeTable table(engine_);
  table.pageSize = 1024;
  auto data = NewFile(Path());
  data->Open();
  table.fields = data->Fields();
  // The fake table reports this count to the index file, so it is set from the data file before
  // the index opens.
  table.records = data->GetPhysicalRecordCount();

  // The primary index on ID: one root leaf page keyed by the record number.
  IndexDescriptor primary;
  primary.Unique = true;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = 1;
  // Matches the five bytes of the keys built in addKey.
  primary.KeySize = 5;
  const std::string indexPath = Path("claims.idx");
  auto newIndex = [&] {
    // The fake table is passed twice because it fills two roles that the index file takes as
    // separate arguments.
    auto index = std::make_unique<TIndexFile>(engine_, table, table);
    index->SetFileName(indexPath);
    return index;
  };
  // Puts a key at the end of page 1. The record number is the last key byte, so keys added in
  // rising order of record number are also in order byte by byte, and no search for the place is
  // needed.
  auto addKey = [](TIndexFile& index, std::int32_t record) {
    TPage* page = nullptr;
    ASSERT_TRUE(index.GetPage(nullptr, 0, 1, page));
    // Set on each call, so the first use turns a blank page into the root leaf and later calls
    // leave it one.
    page->SetPageType(kPageRootLeaf);
    const std::uint8_t key[5] = {1, 0, 0, 0, static_cast<std::uint8_t>(record)};
    std::int32_t p = page->GetKeyCount();
    page->InsertEntry(key, p);
    page->SetEntryLink(p, record);
    index.ReleasePage(page);
  };
  {
    auto index = newIndex();
    index->CreateFile();
    index->SetPrimaryIndex(primary);
    addKey(*index, 1);
    addKey(*index, 2);
    // Records page 1 as the root of index 0 before the Close, so the reopened index finds the
    // page.
    index->SetRootPage(0, 1);
    index->Close();
  }

  // Records 3 and 4 and their keys; both files go away without a close,
  // as when an exception unwinds through the table.
  auto index = newIndex();
  index->Open();
  AppendRecord(*data, 3);
  AppendRecord(*data, 4);
  addKey(*index, 3);
  addKey(*index, 4);
  // The destructors are the only thing that writes here; neither object was flushed or closed.
  data.reset();
  index.reset();

  data = NewFile(Path());
  data->Open();
  EXPECT_EQ(data->GetPhysicalRecordCount(), 4);
  EXPECT_EQ(data->GetRecordCount(), 4);
  for (std::int32_t n = 1; n <= 4; ++n) EXPECT_TRUE(RecordHolds(*data, n, n));
  // The count rose from 2 to 4, and the new keys link to records 3 and 4, so the fake table has to
  // know of them before the index is read.
  table.records = data->GetPhysicalRecordCount();
  index = newIndex();
  index->Open();
  TPage* page = nullptr;
  EXPECT_EQ(CodeOf([&] { ASSERT_TRUE(index->GetPage(nullptr, 0, 1, page)); }), KORVEL_NONE);
  // The assertion inside the lambda can leave only the lambda, so the pointer is tested again here
  // before it is used.
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->GetKeyCount(), 4);
  for (std::int32_t n = 1; n <= 4; ++n) EXPECT_EQ(page->GetEntryLink(n), n);
  index->ReleasePage(page);
}

TEST_F(DataFileTest, ADestructorThatCannotWriteSaysWhyAndLeavesTheOldHeader) {
  // Whatever the close raises stays inside the destructor and is told on
  // stderr, with the file's name and the failure's own words.
  struct Case {
    // The name labels the case in the trace, failure runs in place of each write, and said is the
    // part of the message that must appear.
    const char* name;
    std::function<std::int32_t()> failure;
    const char* said;
  };
  // A write either reports failure by its result or throws. The first case checks only the fixed
  // part of the message, the second that the exception's own text is passed on, and the third a
  // thrown int, which has no text at all.
  const std::vector<Case> cases = {
      {"full disk", [] { return -1; }, "changes not written: "},
      {"library failure",
       []() -> std::int32_t { throw std::runtime_error("the device went away"); },
       "changes not written: the device went away"},
      {"foreign throw", []() -> std::int32_t { throw 42; },
       "changes not written: unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTable(Path(), SampleFields(), 2);
    RecordingFile disk(engine_, table_file_test::ReadBytes(Path()));
    // Taken before the file is opened, so any change to the recorder's bytes shows up at the end.
    const std::vector<std::uint8_t> before = disk.Bytes();
    auto file = NewFile("recording.dat");
    file->OpenShared(disk, false);
    file->Open();
    AppendRecord(*file, 3);
    // Set after the append, so the open and the allocation work normally and the failure hits the
    // write-back in the destructor.
    disk.FailWrites(c.failure);
    ::testing::internal::CaptureStderr();
    // An exception that leaves a destructor ends the program, so merely getting past this line is
    // part of the test.
    file.reset();  // must not raise out of the destructor
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("closing recording.dat"), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // Nothing reached the file, least of all a header counting record 3.
    EXPECT_EQ(disk.Bytes(), before);
  }
}

// ---------------------------------------------------------------------------
// Field definitions

TEST_F(DataFileTest, FieldDefinitionsAreRefusedWhileRecordsExist) {
  CreateTable(Path(), SampleFields(), 2);
  std::vector<FieldDescriptor> other = SampleFields();
  // The additional field makes records wider, so the two stored records would be cut at the wrong
  // places if the definition were accepted.
  other.push_back(Field("Extra", field_type::kString, 200));
  auto file = NewFile(Path());
  file->Open();
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors(other); }), KORVEL_INVALIDFLDTYPE);
  EXPECT_EQ(file->GetFieldCount(), 4);
  EXPECT_EQ(file->GetRecordSize(), kSampleRecordSize);
  // A refused definition must not stay pending, or the next Close would write it.
  EXPECT_FALSE(file->DescriptorsChanged());

  // Free records still occupy the record area.
  TBuffer* buffer = nullptr;
  // Both records are deleted: the record count falls to 0 while the two slots remain in the file.
  for (std::int32_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(file->GetBuffer(nullptr, 0, n, false, kReadDirectionNone, buffer));
    file->FreeRecordSlot(*static_cast<TRecord*>(buffer));
    file->ReleaseBuffer(buffer);
    file->DecRecordCount();
  }
  // Shows that the refusal goes by slots and not by live records.
  EXPECT_EQ(CodeOf([&] { file->SetFieldDescriptors(other); }), KORVEL_INVALIDFLDTYPE);
  file->Close();
  file->Open();
  EXPECT_EQ(file->GetFieldCount(), 4);

  // An emptied file takes new definitions.
  file->EmptyFile();
  file->SetFieldDescriptors(other);
  // With five descriptors the record area starts at 512 + 5 * 768 = 4352 instead of 3584, so this
  // record also checks that its position follows the new layout.
  AppendRecord(*file, 1);
  file->Close();
  file->Open();
  EXPECT_EQ(file->GetFieldCount(), 5);
  EXPECT_TRUE(RecordHolds(*file, 1, 1));
}

// ---------------------------------------------------------------------------
// Damaged files opened for repair

// 576 bytes: a table without fields whose two records are free and link to
// each other, the header claiming 2^31 - 2 records.
TEST_F(DataFileTest, FreeChainWalkOverADamagedRepairOpenStaysBounded) {
  CreateTable(Path(), {}, 2);
  std::string bytes = testing::ReadWholeFile(Path());
  ASSERT_EQ(bytes.size(), 576u);
  Store32At(bytes, 29, std::numeric_limits<std::int32_t>::max());
  // The chain starts at record 1; its link leads to record 2 and that one's back to record 1.
  Store32At(bytes, 25, 1);
  bytes[512] = static_cast<char>(kRecordFree);
  Store32At(bytes, 512 + 1, 2);
  bytes[512 + 32] = static_cast<char>(kRecordFree);
  Store32At(bytes, 512 + 32 + 1, 1);
  testing::WriteWholeFile(Path("loop.dat"), bytes);

  auto file = NewFile(Path("loop.dat"));
  // A strict open compares the count with the file size and refuses; maintenance mode loads the
  // same header as it stands.
  EXPECT_EQ(CodeOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT);
  file->SetMaintenanceOpen(true);
  file->Open();
  ASSERT_EQ(file->GetPhysicalRecordCount(), std::numeric_limits<std::int32_t>::max() - 1);
  // Sets the request counter back, so the limit below applies to the walk alone.
  file->ResetStatistics();
  std::int32_t length = 0;
  bool sound = true;
  ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
  EXPECT_FALSE(sound);
  // The bound has to come from the file size, (576 - 512) / 32 = 2 records. Bounded by the count
  // in the header, the walk would circle about two thousand million times.
  EXPECT_LE(length, 2);
  EXPECT_LE(file->Statistics().Requests, 2u);

  // A chain that leaves the records the file holds ends there too.
  Store32At(bytes, 512 + 32 + 1, 1000);
  // Record 2 now links to 1000, which is inside the count the header claims but far beyond the two
  // records present. The file object is still open on the old state; it has nothing pending, so
  // its Close does not overwrite the new bytes.
  testing::WriteWholeFile(Path("loop.dat"), bytes);
  file->Close();
  file->Open();
  ASSERT_TRUE(file->CheckFreeChain(nullptr, length, sound));
  EXPECT_FALSE(sound);
  EXPECT_LE(length, 2);
}

// ---------------------------------------------------------------------------
// Encryption

TEST_F(DataFileTest, EncryptedRoundTrip) {
  // Has to precede CreateTable, which asks the owner for the check block.
  owner_.SetPassword("secret");
  CreateTable(Path(), SampleFields(), 3, true);
  const std::string bytes = testing::ReadWholeFile(Path());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());

  // The header stays plain and carries the check block; descriptors and
  // records are enciphered.
  EXPECT_EQ(raw[8], 6);
  EXPECT_EQ(raw[172], 1);
  const TDigest check = owner_.MakeCheckBlock();
  EXPECT_TRUE(std::equal(check.begin(), check.end(), raw + 173));
  // Searches the whole file for a field name; a hit would mean that descriptors are stored
  // readable.
  EXPECT_EQ(bytes.find("Amount"), std::string::npos);
  // Stays true only if each payload byte equals the plain pattern, so a few chance matches in
  // enciphered bytes do no harm.
  bool clear = true;
  for (std::int32_t i = kRecordPrefixSize; i < kSampleRecordSize && clear; ++i) {
    clear = raw[kSampleFirstRecord + i] == PatternByte(1, i);
  }
  EXPECT_FALSE(clear) << "record 1 stored in clear";

  auto file = NewFile(Path());
  file->Open();
  // Creating and writing the table asked for no check; the one call comes from the open above.
  EXPECT_EQ(owner_.checkBlockCalls, 1);
  EXPECT_EQ(file->GetFieldDescriptor(3)->Name, "Amount");
  for (std::int32_t n = 1; n <= 3; ++n) EXPECT_TRUE(RecordHolds(*file, n, n));
  // A record added after opening must be enciphered with the same cipher, which the second open
  // and read confirm.
  AppendRecord(*file, 4);
  file->Close();
  file->Open();
  EXPECT_TRUE(RecordHolds(*file, 4, 4));
  file->Close();

  // Another password does not open it.
  FakeOwner stranger(engine_);
  // The same engine but another digest, so the check block deciphers to something else and the
  // open is refused before descriptors are used.
  stranger.SetPassword("guess");
  auto other = NewFile(Path(), &stranger);
  EXPECT_EQ(CodeOf([&] { other->Open(); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(other->IsOpen());
}

// ---------------------------------------------------------------------------
// Verify and repair

TEST_F(DataFileTest, VerifyHeaderRaisesAtTheFirstFault) {
  CreateTable(Path(), SampleFields(), 2);
  auto file = NewFile(Path());
  file->Open();
  // The unchanged file is checked first, so the errors below can only come from the patches.
  EXPECT_EQ(CodeOf([&] { file->VerifyHeader(); }), KORVEL_NONE);
  file->Close();

  std::string bytes = testing::ReadWholeFile(Path());
  // Ten extra bytes do not keep the file from opening, since the header counts only whole records.
  // The fault is left for VerifyHeader to report.
  bytes += std::string(10, '\0');  // a partial record at the end
  testing::WriteWholeFile(Path("partial.dat"), bytes);
  auto partial = NewFile(Path("partial.dat"));
  partial->Open();
  EXPECT_EQ(CodeOf([&] { partial->VerifyHeader(); }), KORVEL_HEADERCORRUPT);

  bytes = testing::ReadWholeFile(Path());
  // The locale is not examined by Open but only by VerifyHeader, which answers with a code of its
  // own.
  Store32At(bytes, 189, 0x7ABC0FFF);  // a locale nobody has
  testing::WriteWholeFile(Path("locale.dat"), bytes);
  auto locale = NewFile(Path("locale.dat"));
  locale->Open();
  EXPECT_EQ(CodeOf([&] { locale->VerifyHeader(); }), KORVEL_CANNOTLOADLDDRV);
}

// Records a commit wrote past the count before it was cut short, its
// header never written: the file opens and verifies as the header says,
// the next record is a new one, and the next header write cuts them off.
TEST_F(DataFileTest, RecordsPastTheCountAreIgnoredAndCutOffByTheNextHeader) {
  CreateTable(Path(), SampleFields(), 4);
  std::string bytes = testing::ReadWholeFile(Path());
  const std::size_t whole = bytes.size();
  const std::size_t perRecord = kSampleRecordSize;
  // Once with whole uncounted records only, once with 48 more bytes, half a record, behind them.
  for (const std::size_t tail : {std::size_t{0}, perRecord / 2}) {
    std::string cut = bytes;
    Store32At(cut, 29, 3);  // two records published
    Store32At(cut, 33, 2);  // the last id handed out
    Store32At(cut, 41, 2);
    // The filler is not zero, so leftover bytes of the tail would be noticed. For a tail of 0 the
    // size stays the same and nothing is added.
    cut.resize(whole + tail, '\x5A');
    testing::WriteWholeFile(Path("trace.dat"), cut);
    SCOPED_TRACE(tail);
    auto file = NewFile(Path("trace.dat"));
    ASSERT_EQ(CodeOf([&] { file->Open(); }), KORVEL_NONE);
    // Only the first case is verified: half a record at the end is a fault that VerifyHeader
    // raises for.
    if (tail == 0) {
      EXPECT_EQ(CodeOf([&] { file->VerifyHeader(); }), KORVEL_NONE);
      FakeLog log;
      EXPECT_TRUE(file->RepairFile(&log, true));
      EXPECT_TRUE(log.lines.empty()) << ::testing::PrintToString(log.lines);
    }
    EXPECT_EQ(file->GetPhysicalRecordCount(), 2);
    EXPECT_TRUE(RecordHolds(*file, 2, 2));
    TRecord* record = nullptr;
    ASSERT_TRUE(file->AllocRecord(nullptr, record));
    EXPECT_EQ(record->Number(), 3);
    // Slot 3 still holds the old record with id 3 on disk. An id of 0 shows that the buffer starts
    // out fresh and is not read from there.
    EXPECT_EQ(record->GetRecordID(), 0) << "the unpublished record came back";
    // The last id in the header is 2, so this hands out 3, which the final check expects in slot
    // 3.
    FillRecord(*record, file->TakeNextRecordID());
    file->ReleaseBuffer(record);
    file->IncRecordCount();
    file->WriteChanges(false, false);
    // Record 4 (and the partial one) went with the header write.
    EXPECT_EQ(static_cast<std::size_t>(file->GetSize()), whole - perRecord);
    file->Close();
    // Four records gave 3584 + 384 = 3968 bytes; three leave 3872, and Close must not make the
    // file longer again.
    EXPECT_EQ(testing::ReadWholeFile(Path("trace.dat")).size(), whole - perRecord);
    auto again = NewFile(Path("trace.dat"));
    again->Open();
    EXPECT_EQ(again->GetPhysicalRecordCount(), 3);
    EXPECT_TRUE(RecordHolds(*again, 3, 3));
    again->Close();
  }
}

TEST_F(DataFileTest, VerifyReportsAndRepairFixes) {
  CreateTable(Path(), SampleFields(), 3);
  const std::string good = testing::ReadWholeFile(Path());
  const std::size_t d1 = 512;
  const std::size_t d2 = 512 + 768;
  const std::size_t d4 = 512 + 3 * 768;
  // Writes a length byte at d + 2 and the characters behind it, leaving old characters beyond the
  // new length in place. The case for a default value passes d1 + 376, so the same helper puts its
  // length at d1 + 378.
  auto setName = [](std::string& b, std::size_t d, const std::string& name) {
    b[d + 2] = static_cast<char>(name.size());
    std::memcpy(b.data() + d + 3, name.data(), name.size());
  };

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    std::string verifyLine;
    std::string repairLine;
    // False for the one case whose repair changes the record size, after which the old record
    // positions no longer hold.
    bool keepsLayout = true;
  };
  // Each case names the line logged when only verifying and the line logged when repairing; in
  // this table the second is the first with ", error fixed" added.
  const std::vector<Case> cases = {
      {"blank name", [&](std::string& b) { setName(b, d2, "  "); },
       "Invalid field name (blank) for field # 2 in table header",
       "Invalid field name (blank) for field # 2 in table header, error fixed"},
      {"first character", [&](std::string& b) { setName(b, d2, "9Lives"); },
       "Invalid field name (first character) for field 9Lives in table header",
       "Invalid field name (first character) for field 9Lives in table header, error fixed"},
      {"duplicate name", [&](std::string& b) { setName(b, d2, "id  "); },
       "Invalid field name (duplicate) for field id   in table header",
       "Invalid field name (duplicate) for field id   in table header, error fixed"},
      {"name too long",
       [&](std::string& b) {
         // Fills the 60 bytes of the name and sets the length to 70. The message must stop after
         // 60 letters, as the bytes behind them belong to the next part of the descriptor.
         std::memset(b.data() + d2 + 3, 'L', 60);
         b[d2 + 2] = 70;
       },
       "Invalid field name (too long) for field " + std::string(60, 'L') + " in table header",
       "Invalid field name (too long) for field " + std::string(60, 'L') +
           " in table header, error fixed"},
      // The wider field moves the following ones and the record size: the
      // repair realigns the file to whole records of the new size.
      {"string too long", [&](std::string& b) { Store16At(b, d2 + 166, 600); },
       "Invalid field length for field Name in table header (600)",
       "Invalid field length for field Name in table header (600), error fixed", false},
      {"size on an integer", [&](std::string& b) { Store16At(b, d1 + 166, 4); },
       "Invalid field length for field ID in table header",
       "Invalid field length for field ID in table header, error fixed"},
      // Option bytes out of range would keep the repaired file from opening.
      {"character case", [&](std::string& b) { b[d2 + 175] = 3; },
       "Invalid character case for field Name in table header",
       "Invalid character case for field Name in table header, error fixed"},
      {"BLOB compression", [&](std::string& b) { b[d4 + 479] = 10; },
       "Invalid BLOB compression for field Notes in table header",
       "Invalid BLOB compression for field Notes in table header, error fixed"},
      {"default of an integer", [&](std::string& b) { setName(b, d1 + 378 - 2, "abc"); },
       "Invalid default value for field ID in table header",
       "Invalid default value for field ID in table header, error fixed"},
      {"decimals of an integer", [&](std::string& b) { b[d1 + 168] = 2; },
       "Invalid field decimals for field ID in table header",
       "Invalid field decimals for field ID in table header, error fixed"},
      {"offset", [&](std::string& b) { Store16At(b, d2 + 172, 31); },
       "Invalid field offset for field Name in table header",
       "Invalid field offset for field Name in table header, error fixed"},
      {"number", [&](std::string& b) { Store16At(b, d2, 7); },
       "Invalid field number for field Name in table header",
       "Invalid field number for field Name in table header, error fixed"},
      {"record size 0", [&](std::string& b) { Store16At(b, 45, 0); },
       "Invalid physical record length in table header",
       "Invalid physical record length in table header, error fixed"},
      {"partial record", [&](std::string& b) { b += std::string(40, '\0'); },
       "Physical records not aligned on even record size boundaries",
       "Physical records not aligned on even record size boundaries, error fixed"},
      {"next number past the file", [&](std::string& b) { Store32At(b, 29, 9); },
       "Physical record count not correct", "Physical record count not correct, error fixed"},
      {"free chain", [&](std::string& b) { Store32At(b, 25, -4); },
       "Invalid next free record pointer", "Invalid next free record pointer, error fixed"},
      {"BLOB field count", [&](std::string& b) { Store16At(b, 49, 3); },
       "Invalid BLOB field count in table header",
       "Invalid BLOB field count in table header, error fixed"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.change(bytes);
    testing::WriteWholeFile(Path("fix.dat"), bytes);

    // Verify only: every fault logged, nothing changed, false.
    auto file = NewFile(Path("fix.dat"));
    // Several of these faults make a strict open fail, so the file could not be examined without
    // maintenance mode.
    file->SetMaintenanceOpen(true);
    file->Open();
    FakeLog verifyLog;
    // The second argument asks for verifying only. False reports that faults were found.
    EXPECT_FALSE(file->RepairFile(&verifyLog, true)) << c.what;
    // Looks for one line among others, because a single damaged value can upset more than one
    // check.
    EXPECT_NE(std::find(verifyLog.lines.begin(), verifyLog.lines.end(), c.verifyLine),
              verifyLog.lines.end())
        << c.what << ": " << ::testing::PrintToString(verifyLog.lines);
    file->Close();
    EXPECT_EQ(testing::ReadWholeFile(Path("fix.dat")), bytes) << c.what;

    // Repair: fixed, written by the next flush; the file then opens without
    // maintenance mode and verifies clean, records intact.
    file->Open();
    FakeLog repairLog;
    // Still false although the fault is corrected: the result tells what was found, not what is
    // left. The pass over the reopened file below is the one that returns true.
    EXPECT_FALSE(file->RepairFile(&repairLog, false)) << c.what;
    EXPECT_NE(std::find(repairLog.lines.begin(), repairLog.lines.end(), c.repairLine),
              repairLog.lines.end())
        << c.what << ": " << ::testing::PrintToString(repairLog.lines);
    // The sample has no free records, so whatever the damage, the repaired chain must be empty.
    EXPECT_EQ(file->Header().Prefix.FreeChainHead, 0);
    file->WriteChanges(true, false);
    file->Close();

    auto reopened = NewFile(Path("fix.dat"));
    ASSERT_EQ(CodeOf([&] { reopened->Open(); }), KORVEL_NONE) << c.what;
    EXPECT_EQ(CodeOf([&] { reopened->VerifyHeader(); }), KORVEL_NONE) << c.what;
    FakeLog cleanLog;
    // A second full pass has to find nothing, which shows that the repair of one value did not
    // bring another out of step.
    EXPECT_TRUE(reopened->RepairFile(&cleanLog, true)) << c.what;
    EXPECT_TRUE(cleanLog.lines.empty()) << ::testing::PrintToString(cleanLog.lines);
    // Skips the checks on record size and contents for the widened string, whose file was
    // realigned to larger records.
    if (!c.keepsLayout) continue;
    EXPECT_EQ(reopened->GetRecordSize(), kSampleRecordSize) << c.what;
    EXPECT_EQ(reopened->GetPhysicalRecordCount(), 3) << c.what;
    EXPECT_TRUE(RecordHolds(*reopened, 3, 3)) << c.what;
  }
}

TEST_F(DataFileTest, MaintenanceOpenStillBoundsWhatItReads) {
  CreateTable(Path(), SampleFields(), 1);
  std::string bytes = testing::ReadWholeFile(Path());
  // 2000 exceeds the limit of 1024 fields. Maintenance mode relaxes the comparison of values, but
  // it must not read or allocate by such a count.
  Store16At(bytes, 47, 2000);
  testing::WriteWholeFile(Path("big.dat"), bytes);
  auto file = NewFile(Path("big.dat"));
  file->SetMaintenanceOpen(true);
  EXPECT_EQ(CodeOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT);

  bytes = testing::ReadWholeFile(Path());
  // 700 bytes end inside the first descriptor, which runs from byte 512 to 1279, so there is
  // nothing to repair from.
  bytes.resize(700);
  testing::WriteWholeFile(Path("short.dat"), bytes);
  auto cut = NewFile(Path("short.dat"));
  cut->SetMaintenanceOpen(true);
  EXPECT_EQ(CodeOf([&] { cut->Open(); }), KORVEL_HEADERCORRUPT);

  // A record size of 0 opens for repair and caches with the size the fields
  // give (nothing divides by 0).
  bytes = testing::ReadWholeFile(Path());
  Store16At(bytes, 45, 0);
  testing::WriteWholeFile(Path("zero.dat"), bytes);
  auto zero = NewFile(Path("zero.dat"));
  zero->SetMaintenanceOpen(true);
  zero->Open();
  // The flag keeps the fault visible, while GetRecordSize already returns a usable value of 96
  // worked out from the fields.
  EXPECT_FALSE(zero->LayoutSound());
  EXPECT_EQ(zero->GetRecordSize(), kSampleRecordSize);
  EXPECT_TRUE(RecordHolds(*zero, 1, 1));
}

// A file may hold more records than its header counts (a crash between the
// records and the header): it opens, and the next append takes the first
// uncounted slot.
TEST_F(DataFileTest, RecordsBeyondTheHeaderCountStillOpen) {
  CreateTable(Path(), SampleFields(), 3);
  std::string bytes = testing::ReadWholeFile(Path());
  Store32At(bytes, 29, 3);  // two records counted, three on disk
  Store32At(bytes, 41, 2);
  testing::WriteWholeFile(Path(), bytes);
  auto file = NewFile(Path());
  ASSERT_EQ(CodeOf([&] { file->Open(); }), KORVEL_NONE);
  EXPECT_EQ(file->GetPhysicalRecordCount(), 2);
  // Takes slot 3, where the uncounted record with id 3 still lies. The new id 7 gives another
  // pattern, so the last check can tell the two apart.
  AppendRecord(*file, 7);
  file->Close();
  file->Open();
  EXPECT_EQ(file->GetPhysicalRecordCount(), 3);
  EXPECT_TRUE(RecordHolds(*file, 3, 7));
}

// Maintenance mode loads any stored counter; working out the repaired
// layout and the repair itself take each one without overflow, and the
// repaired file opens strictly with its records.
TEST_F(DataFileTest, RepairTakesCountersAtTheLimits) {
  CreateTable(Path(), SampleFields(), 3);
  const std::string good = testing::ReadWholeFile(Path());
  constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();
  // Offset and value are plain data here because each case patches a single 32-bit counter.
  struct Case {
    const char* what;
    std::size_t offset;
    std::int32_t value;
  };
  const std::vector<Case> cases = {
      {"next number -2^31", 29, kLowest},  {"next number 2^31-1", 29, kHighest},
      {"free chain -2^31", 25, kLowest},   {"free chain 2^31-1", 25, kHighest},
      {"record count -2^31", 41, kLowest}, {"record count 2^31-1", 41, kHighest},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    Store32At(bytes, c.offset, c.value);
    // Damages the record size in each case as well, so the open has to work out the layout while
    // the extreme counter is in place.
    Store16At(bytes, 45, 0);  // unsound too: the record size is worked out
    testing::WriteWholeFile(Path("limits.dat"), bytes);
    auto file = NewFile(Path("limits.dat"));
    file->SetMaintenanceOpen(true);
    ASSERT_EQ(CodeOf([&] { file->Open(); }), KORVEL_NONE) << c.what;
    EXPECT_EQ(file->GetRecordSize(), kSampleRecordSize) << c.what;
    FakeLog log;
    EXPECT_FALSE(file->RepairFile(&log, false)) << c.what;
    file->WriteChanges(true, false);
    file->Close();

    auto reopened = NewFile(Path("limits.dat"));
    ASSERT_EQ(CodeOf([&] { reopened->Open(); }), KORVEL_NONE) << c.what;
    // The number of slots follows from the file size, 288 bytes of records divided by 96, and not
    // from the damaged counter.
    EXPECT_EQ(reopened->GetPhysicalRecordCount(), 3) << c.what;
    // Only the range is required. Which number of live records the repair settles on is left open
    // here.
    EXPECT_GE(reopened->GetRecordCount(), 0) << c.what;
    EXPECT_LE(reopened->GetRecordCount(), 3) << c.what;
    for (std::int32_t n = 1; n <= 3; ++n) EXPECT_TRUE(RecordHolds(*reopened, n, n)) << c.what;
  }
}

// Records still in the cache reach the file before a repair measures it:
// the repaired record count keeps them.
TEST_F(DataFileTest, RepairCountsRecordsStillInTheCache) {
  CreateTable(Path(), SampleFields(), 3);
  auto file = NewFile(Path());
  file->SetMaintenanceOpen(true);
  file->Open();
  // Appended but not flushed, so the file on disk still ends after record 3 when the repair
  // starts.
  AppendRecord(*file, 4);
  AppendRecord(*file, 5);
  FakeLog log;
  // Returns true, so the two cached records were not taken for a header that counts more than the
  // file holds.
  EXPECT_TRUE(file->RepairFile(&log, false)) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(file->GetPhysicalRecordCount(), 5);
  file->WriteChanges(true, false);
  file->Close();

  auto reopened = NewFile(Path());
  ASSERT_EQ(CodeOf([&] { reopened->Open(); }), KORVEL_NONE);
  EXPECT_EQ(reopened->GetPhysicalRecordCount(), 5);
  for (std::int32_t n = 1; n <= 5; ++n) EXPECT_TRUE(RecordHolds(*reopened, n, n)) << n;
}

// ---------------------------------------------------------------------------
// Field lookups and updates

TEST_F(DataFileTest, FieldLookups) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  // Negative numbers name the built-in fields: -1 is the record id at +5, and -2 the 16-byte hash.
  // They are not part of the descriptor list.
  EXPECT_EQ(file->GetFieldDescriptor(-1)->Name, "RecordID");
  EXPECT_EQ(file->GetFieldDescriptor(-1)->Offset, 5);
  EXPECT_EQ(file->GetFieldDescriptor(-2)->StoredSize, 16);
  EXPECT_EQ(file->GetFieldDescriptor(-2)->SubType, field_subtype::kRecordHash);
  // Numbers start at 1, so 0 names no field; 5 is one past the four that exist. Both give null and
  // not an error.
  EXPECT_EQ(file->GetFieldDescriptor(0), nullptr);
  EXPECT_EQ(file->GetFieldDescriptor(5), nullptr);
  EXPECT_EQ(file->FindFieldByNumber(3)->Name, "Amount");
  // Names are compared without regard to case, also for the built-in fields.
  EXPECT_EQ(file->FindFieldByName("nAmE")->Number, 2);
  EXPECT_EQ(file->FindFieldByName("recordhash")->Number, -2);
  EXPECT_EQ(file->FindFieldByName("Nothing"), nullptr);
  EXPECT_EQ(file->GetFieldPosition("NOTES"), 4);
  EXPECT_EQ(file->GetFieldPosition("RecordID"), -1);
  // 0 means "not found". It cannot be mistaken for a position, because positions start at 1 and
  // the built-in fields are negative.
  EXPECT_EQ(file->GetFieldPosition("Nothing"), 0);

  FieldDescriptor change = *file->GetFieldDescriptor(2);
  change.Number = 99;  // the position stays the number
  // 20 characters more than a descriptor can hold; the excess is cut off and not refused.
  change.Name = std::string(80, 'N');
  change.DefaultValue = "Smith";
  change.Required = true;
  file->UpdateFieldDescriptor(2, change);
  EXPECT_EQ(file->GetFieldDescriptor(2)->Number, 2);
  EXPECT_EQ(file->GetFieldDescriptor(2)->Name.size(), 60u);
  EXPECT_TRUE(file->DescriptorsChanged());

  // A subtype that would store the value differently is refused.
  change = *file->GetFieldDescriptor(2);
  change.SubType = field_subtype::kWideChar;
  EXPECT_EQ(CodeOf([&] { file->UpdateFieldDescriptor(2, change); }), KORVEL_INVALIDFLDTYPE);
  change.SubType = field_subtype::kFixedChar;
  // A change of subtype that leaves the stored form alone is accepted, in contrast to the wide one
  // just above.
  file->UpdateFieldDescriptor(2, change);
  // A position outside the list raises here, whereas GetFieldDescriptor answers null for it.
  EXPECT_EQ(CodeOf([&] { file->UpdateFieldDescriptor(9, change); }), KORVEL_OUTOFRANGE);
  file->Close();

  file->Open();
  EXPECT_EQ(file->GetFieldDescriptor(2)->DefaultValue, "Smith");
  EXPECT_EQ(file->GetFieldDescriptor(2)->SubType, field_subtype::kFixedChar);
}

// ---------------------------------------------------------------------------
// Lock bytes

TEST_F(DataFileTest, LockBytesAreExclusiveAcrossProcesses) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  // Records count from 1 and semaphores from 1 to 1024. Numbers outside name no byte, and the call
  // returns false without locking.
  EXPECT_FALSE(file->LockRecordByte(0));
  EXPECT_FALSE(file->LockSemaphoreByte(0));
  EXPECT_FALSE(file->LockSemaphoreByte(1025));
  ASSERT_TRUE(file->LockRecordByte(5));
  EXPECT_FALSE(file->LockRecordByte(5));     // not even twice from here
  EXPECT_FALSE(file->LockAllRecordBytes());  // covers record 5
  ASSERT_TRUE(file->LockSemaphoreByte(3));
  // The highest semaphore, which has the lowest offset of the lock area; the last probe aims at
  // it.
  ASSERT_TRUE(file->LockSemaphoreByte(1024));

  // Another process, exec'd so that it inherits nothing of this one: only
  // the OS lock can refuse it.
  const std::int64_t top = engine_.LockTop();
  const std::int64_t records = engine_.MaxRecordCount();
  // Keeps the lowest lock offset, top - records - 1024, above zero before it is converted to an
  // unsigned number for the probe.
  ASSERT_GT(top, records + 1024);
  struct Probe {
    std::int64_t offset, length;
    int expected;
  };
  // Record n locks the byte at top - n and semaphore s the byte at top - records - s. The
  // neighbours of locked bytes are probed too: a lock one byte too wide or in the wrong place
  // would make them conflict.
  const Probe probes[] = {
      {top - 5, 1, testing::kProbeConflict},              // record 5
      {top - 6, 1, testing::kProbeLocked},                // record 6
      {top - records, records, testing::kProbeConflict},  // every record
      {top - records - 3, 1, testing::kProbeConflict},    // semaphore 3
      {top - records - 4, 1, testing::kProbeLocked},      // semaphore 4
      {top - records - 1024, 1, testing::kProbeConflict},
  };
  for (const Probe& probe : probes) {
    EXPECT_EQ(testing::RunLockProbe(testing::ProbeRequest{
                  Path(), static_cast<std::uint64_t>(probe.offset),
                  static_cast<std::uint64_t>(probe.length)}),
              probe.expected)
        << "offset " << probe.offset;
  }

  EXPECT_TRUE(file->UnlockRecordByte(5));
  // Succeeds now that record 5 is free, although the semaphores are still held: the two areas do
  // not overlap.
  EXPECT_TRUE(file->LockAllRecordBytes());
  EXPECT_TRUE(file->UnlockAllRecordBytes());
  EXPECT_TRUE(file->UnlockSemaphoreByte(3));
  EXPECT_TRUE(file->UnlockSemaphoreByte(1024));
}

// A transaction's widened record locks: every record byte locked over the
// bytes held, then let go but for the records kept. A number outside
// 1..the record limit names no byte: the call fails and nothing is let go.
TEST_F(DataFileTest, WidenedRecordBytesAreLetGoButForTheRecordsKept) {
  CreateTable(Path(), SampleFields(), 0);
  auto file = NewFile(Path());
  file->Open();
  const std::int32_t records = engine_.MaxRecordCount();
  ASSERT_GT(records, 10);
  ASSERT_TRUE(file->LockRecordByte(3));
  // The highest record number stands at the edge of the record area, where a wrong range would run
  // into the semaphores.
  ASSERT_TRUE(file->LockRecordByte(records));
  // LockAllRecordBytes is refused while a record byte is held, as the test above shows. This call
  // is the variant that goes over the bytes already held.
  ASSERT_TRUE(file->LockAllRecordBytesOver());
  EXPECT_FALSE(file->LockRecordByte(5));
  // Valid and invalid numbers are mixed in both orders. The list has to be checked as a whole
  // before the first byte is released, or {3, records + 1} would let part of the lock go before
  // failing.
  const std::vector<std::vector<std::int32_t>> refused = {
      {0, 3}, {3, records + 1}, {-1}, {records + 1}};
  for (const auto& keep : refused) {
    EXPECT_FALSE(file->UnlockAllRecordBytesKeeping(keep)) << keep.front() << " " << keep.back();
    // Still locked whole.
    EXPECT_FALSE(file->LockRecordByte(5));
    EXPECT_FALSE(file->LockRecordByte(1));
  }
  ASSERT_TRUE(file->UnlockAllRecordBytesKeeping({3, records}));
  // Picks the direct neighbours of the kept records and the first record. A released stretch that
  // ends one byte too early or too late would show at 2, 4 or records - 1.
  for (const std::int32_t n : {1, 2, 4, 5, records - 1}) {
    EXPECT_TRUE(file->LockRecordByte(n)) << n;
    EXPECT_TRUE(file->UnlockRecordByte(n)) << n;
  }
  // The kept ones are still held, each on its own.
  EXPECT_FALSE(file->LockRecordByte(3));
  EXPECT_FALSE(file->LockRecordByte(records));
  EXPECT_TRUE(file->UnlockRecordByte(3));
  EXPECT_TRUE(file->UnlockRecordByte(records));
}

// ---------------------------------------------------------------------------
// Remote tables

// A reply as a list of values.
class FakeReply final : public IRemoteReply {
 public:
  // The version is not interpreted by the reply; the test passes it on to ReadRemoteInfo.
  explicit FakeReply(std::int64_t version) : version_(version) {}
  std::int64_t Version() const { return version_; }
  void Add(const void* data, std::size_t size) {
    // Copies the bytes, so a test may change or reuse its buffer straight after adding it.
    const auto* p = static_cast<const std::uint8_t*>(data);
    values_.emplace_back(p, p + size);
  }
  void AddText(const std::string& text) { Add(text.data(), text.size()); }
  std::int32_t ReadReplyParam(void* target, std::int32_t capacity) override {
    // Running out of values and a value larger than the target both raise, so nothing is written
    // beyond the caller's capacity. The position moves only after this check.
    if (next_ >= values_.size() || values_[next_].size() > static_cast<std::size_t>(capacity)) {
      GetDataEngine().RaiseDataEngineError(KORVEL_UNCOMPRESS);
    }
    const auto& value = values_[next_++];
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!value.empty()) std::memcpy(target, value.data(), value.size());
    return static_cast<std::int32_t>(value.size());
  }

 private:
  std::int64_t version_;
  std::vector<std::vector<std::uint8_t>> values_;
  std::size_t next_ = 0;
};

TEST_F(DataFileTest, RemoteInfoIsCheckedBeforeUse) {
  CreateTable(Path(), SampleFields(), 2);
  const std::string bytes = testing::ReadWholeFile(Path());
  // Builds a reply in the order the reader expects: 512 bytes of header, the password if the
  // version has one, then the descriptors. Four descriptors are added whatever fieldCount says, so
  // a wrong count stands in the header alone.
  auto reply = [&](std::int64_t version, std::uint16_t fieldCount,
                   std::function<void(std::string&)> change) {
    std::string image = bytes;
    Store16At(image, 47, fieldCount);
    change(image);
    auto r = std::make_unique<FakeReply>(version);
    r->Add(image.data(), 512);
    // Has to follow the reader's own rule. A password value too many or too few would shift each
    // later value by one.
    if (version >= kRemotePasswordVersion) r->AddText("pw");
    for (int i = 0; i < 4; ++i) r->Add(image.data() + 512 + 768 * i, 768);
    return r;
  };

  // An owner of its own, so the password that arrives can be seen without the fixture's owner
  // being changed.
  FakeOwner owner(engine_);
  TDataFile remote(engine_, owner);
  {
    auto r = reply(42600, 4, [](std::string& b) {
      for (int i = 481; i < 768; ++i) b[512 + i] = 'x';  // a server's in-memory leftovers
    });
    // The descriptor carries foreign bytes in its tail, and the fields must load in spite of them.
    remote.ReadRemoteInfo(*r, r->Version());
    EXPECT_EQ(owner.remotePassword, "pw");
    EXPECT_EQ(remote.GetFieldCount(), 4);
    EXPECT_EQ(remote.GetRecordSize(), kSampleRecordSize);
    EXPECT_EQ(remote.GetFieldDescriptor(4)->Name, "Notes");
  }
  {
    // An older server sends no password.
    owner.remotePassword = "unchanged";
    auto r = reply(41500, 4, [](std::string&) {});
    remote.ReadRemoteInfo(*r, r->Version());
    // The older version leaves the earlier password in place and does not clear it.
    EXPECT_EQ(owner.remotePassword, "unchanged");
  }
  {
    // A table without a password: the server sends an empty text.
    owner.remotePassword = "old";
    // Built by hand because the reply helper adds "pw" for this version.
    std::string image = bytes;
    Store16At(image, 47, 4);
    FakeReply r(42600);
    r.Add(image.data(), 512);
    r.AddText("");
    for (int i = 0; i < 4; ++i) r.Add(image.data() + 512 + 768 * i, 768);
    remote.ReadRemoteInfo(r, r.Version());
    EXPECT_EQ(owner.remotePassword, "");
    EXPECT_EQ(remote.GetFieldCount(), 4);
  }
  // More than 1024 fields: refused before any descriptor is read.
  auto tooMany = reply(42600, 1025, [](std::string&) {});
  // The reply holds just four descriptors, so reading on would run out of values and raise another
  // code. KORVEL_HEADERCORRUPT shows that the count was checked first.
  EXPECT_EQ(CodeOf([&] { remote.ReadRemoteInfo(*tooMany, 42600); }), KORVEL_HEADERCORRUPT);
  auto badOffset = reply(42600, 4, [](std::string& b) { Store16At(b, 512 + 768 + 172, 9999); });
  EXPECT_EQ(CodeOf([&] { remote.ReadRemoteInfo(*badOffset, 42600); }), KORVEL_HEADERCORRUPT);
  FakeReply shortHeader(42600);
  // 100 bytes instead of 512, with no further value behind them.
  shortHeader.Add(bytes.data(), 100);
  EXPECT_EQ(CodeOf([&] { remote.ReadRemoteInfo(shortHeader, 42600); }), KORVEL_UNCOMPRESS);
  // The refused replies left the table as it was.
  EXPECT_EQ(remote.GetFieldCount(), 4);
  // Field 2 still has its offset of 30 and not 9999, so the bad descriptor was checked before the
  // loaded ones were replaced.
  EXPECT_EQ(remote.GetFieldDescriptor(2)->Offset, 30);

  // Counters: physical count, auto-increment, last update, record count.
  FakeReply counters(42600);
  // One buffer serves for all the values, which works because Add copies it.
  std::uint8_t v[8];
  le::StoreI32(v, 10);
  counters.Add(v, 4);
  le::StoreI32(v, 77);
  counters.Add(v, 4);
  le::StoreDouble(v, 36526.5);  // 1 January 2000, 12:00
  counters.Add(v, 8);
  le::StoreI32(v, 9);
  counters.Add(v, 4);
  // Takes the four values strictly in the order in which they were added, of 4, 4, 8 and 4 bytes.
  remote.ReadRemoteCounters(counters);
  EXPECT_EQ(remote.GetPhysicalRecordCount(), 10);
  EXPECT_EQ(remote.GetLastAutoInc(), 77);
  EXPECT_EQ(remote.GetRecordCount(), 9);
  // The reply carries a plain date-time. The header keeps it with 693594 subtracted, as on disk,
  // and GetLastUpdated adds that again.
  EXPECT_DOUBLE_EQ(remote.Header().LastUpdate, 36526.5 - 693594.0);
  EXPECT_DOUBLE_EQ(remote.GetLastUpdated(), 36526.5);

  FakeReply badCounters(42600);
  le::StoreI32(v, 3);
  // The same 3 is added twice, as the number of slots and as the auto-increment value.
  badCounters.Add(v, 4);
  badCounters.Add(v, 4);
  le::StoreDouble(v, 1.0);
  badCounters.Add(v, 8);
  le::StoreI32(v, 4);  // more records than slots
  badCounters.Add(v, 4);
  // Four records cannot fit in three slots, so the counters are refused by ReadCursorCounters, the
  // other reader of such a reply.
  EXPECT_EQ(CodeOf([&] { remote.ReadCursorCounters(badCounters); }), KORVEL_HEADERCORRUPT);
  // Still 10 and not 3: the values are compared with one another before the first of them is taken
  // over.
  EXPECT_EQ(remote.GetPhysicalRecordCount(), 10);
}

}  // namespace
}  // namespace korvel
