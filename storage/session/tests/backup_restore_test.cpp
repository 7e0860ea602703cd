/*
 * Runs backup, restore and the reading of backup headers against a disk database, an in-memory one
 * and a scripted remote session. The disk tests share a fixture that builds two small tables,
 * records log and progress reports, and compares the database byte for byte before and after an
 * operation. Failure cases damage the backup file, make a file move fail or hold a table open,
 * then check that the live files are unchanged and the locks are free again. A helper process
 * plays the second user wherever locking between processes matters. The remote tests need no
 * files: they compare the request parameters sent and feed back prepared replies, malformed ones
 * included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "storage/engine/engine_error.h"
#include "storage/format/little_endian.h"
#include "storage/session/backup_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/session/table_swap.h"
#include "storage/session/tests/lock_process.h"
#include "storage/session/tests/lock_test_support.h"
#include "storage/table/data_table.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::ReadWholeFile;
using testing::WriteWholeFile;
using Files = std::map<std::string, std::string>;

// Gives a table with an integer Id, plus a memo BLOB field when withBlob is set. That choice
// decides the files on disk: with the BLOB field a table has .dat, .idx and .blb, without it just
// .dat and .idx. The description differs too, and the memory test later recognises its restored
// table by "claims".
TTableDefinition Definition(bool withBlob) {
  TTableDefinition definition;
  definition.Description = withBlob ? "claims" : "payers";
  FieldDescriptor id;
  id.Number = 1;
  id.Name = "Id";
  id.DataType = field_type::kInteger;
  definition.Fields.push_back(id);
  if (withBlob) {
    FieldDescriptor notes;
    notes.Number = 2;
    notes.Name = "Notes";
    notes.DataType = field_type::kBlob;
    notes.SubType = field_subtype::kMemo;
    definition.Fields.push_back(notes);
  }
  RecordLayout layout;
  // The layout is dropped after the call; what counts here is that the fields are accepted with
  // KORVEL_NONE.
  EXPECT_EQ(AssignRecordLayout(definition.Fields, layout), KORVEL_NONE);
  return definition;
}

// Builds a string as the backup file stores it: one length byte, then the characters. "Claim.dat"
// becomes the byte 9 and nine characters, ten bytes in all. The length has to fit in that single
// byte, so this suits short names.
std::string Text(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

// Each test starts with Claim holding ids 1 to 3 in three files and Payer holding id 1 in two. The
// database lives in dir_ and the backups in store_, so leftovers of a failed run show up in a
// plain listing of either folder. The engine and dir_ come from the base class and therefore exist
// before session_ is built.
class BackupRestoreTest : public ::testing::Test, protected testing::LockFixtureBase {
 protected:
  BackupRestoreTest() : session_(engine_) {
    // Small limits keep the tests that run into a held lock short, since those attempts are meant
    // to fail.
    session_.SetLockRetryCount(2);
    session_.SetLockWaitTime(1);
    directory_ = &session_.OpenDirectory("db", dir_.path(), false, false, 0);
    TBackupLogHandler log;
    // The lambda captures nothing; it finds the fixture through the Data pointer set below. The
    // progress handler works the same way.
    log.Code = [](void* data, const std::string& text) {
      static_cast<BackupRestoreTest*>(data)->log_.push_back(text);
    };
    log.Data = this;
    directory_->SetBackupLogHandler(log);
    TBackupProgressHandler progress;
    progress.Code = [](void* data, const std::string& text, std::uint16_t percent) {
      auto* test = static_cast<BackupRestoreTest*>(data);
      test->progress_.emplace_back(text, percent);
      if (test->onProgress_) {
        // The hook is moved out and cleared before it runs, so it fires on the first progress
        // report alone and a report arriving during the call could not start it again. The
        // explicit nullptr is needed because a moved-from std::function is left in an unspecified
        // state.
        auto once = std::move(test->onProgress_);
        test->onProgress_ = nullptr;
        once();
      }
    };
    progress.Data = this;
    directory_->SetBackupProgressHandler(progress);
    Create("Claim", true);
    Create("Payer", false);
    for (int id = 1; id <= 3; ++id) Append("Claim", id);
    Append("Payer", 1);
  }
  // The move hook is set through a free function and not on the session, so it would outlast the
  // test. Clearing it here keeps a lambda with references to dead locals from reaching the next
  // test, even when a test ends early.
  ~BackupRestoreTest() override { SetTableSwapMoveHookForTesting({}); }

  TDataDirectory& Dir() { return *directory_; }
  std::string Location() const { return dir_.path(); }

  // Creates the table and closes it at once, so that no open handle of this process stands in the
  // way of a later restore.
  void Create(const std::string& name, bool withBlob) {
    TDataTable& table = Dir().CreateTable(name, false, Definition(withBlob));
    Dir().CloseTable(&table, false, false, false, false);
  }
  // Adds one record with a chosen id by working on the table's buffers directly: allocate, set the
  // id, release, count, flush. The ASSERT inside leaves just this helper, not the calling test.
  void Append(const std::string& name, std::int32_t id) {
    TDataTable& table = Dir().OpenTable(name, {}, false, false, false, false, false, false);
    {
      // The inner scope ends the write bracket before CloseTable runs, after the buffers have been
      // flushed.
      TTableWriteBracket bracket(table);
      TRecord* record = nullptr;
      ASSERT_TRUE(table.AllocRecord(nullptr, record));
      record->SetRecordID(id);
      // The header hands out every id a record holds.
      if (table.GetNextRecordID() < id) table.SetNextRecordID(id);
      table.ReleaseRecordBuffer(record);
      table.IncRecordCount();
      table.FlushBuffers(false, true, false, false, false);
    }
    Dir().CloseTable(&table, false, false, false, false);
  }

  // Every file of the database but the lock file, with its bytes.
  Files Snapshot(const std::string& prefix = {}) const {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "korvel.lck" || name.rfind(prefix, 0) != 0) continue;
      files[name] = ReadWholeFile(entry.path().string());
    }
    return files;
  }
  std::set<std::string> StoreFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Asks for both log and progress output, which the tests then inspect. The level defaults to 6;
  // the tests pass another value to try level 0 or an invalid one.
  bool Backup(const std::vector<std::string>& names, std::uint8_t level = 6,
              const std::string& file = "db.bak") {
    return Dir().BackupDatabase(store_.file(file), "nightly", true, true, names, level);
  }
  bool Restore(const std::vector<std::string>& names, const std::string& file = "db.bak") {
    return Dir().RestoreDatabase(store_.file(file), names, true, true);
  }

  // The log matches the patterns, line by line.
  void ExpectLog(const std::vector<std::string>& patterns) {
    // The count is asserted first because the loop indexes log_ by the position of the pattern.
    // regex_match needs the whole line to fit, so extra text at either end of a line fails as
    // well.
    ASSERT_EQ(log_.size(), patterns.size()) << ::testing::PrintToString(log_);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      EXPECT_TRUE(std::regex_match(log_[i], std::regex(patterns[i])))
          << log_[i] << "\n  !~ " << patterns[i];
    }
  }
  // Escapes regex metacharacters so that a path matches literally: "db.bak" becomes "db\.bak",
  // where the bare dot would accept any character. In the replacement, $& stands for the matched
  // character.
  static std::string Quote(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  }

  // A restore that must fail: false, one error line last, the database's
  // files as they were, nothing left over, and another process can write.
  void ExpectRefusedRestore(const std::vector<std::string>& names, const std::string& file,
                            const std::string& messagePattern) {
    // Taken anew on each call, because the append at the end leaves one more record in the live
    // Claim. A snapshot from an earlier call would no longer match.
    const Files before = Snapshot();
    log_.clear();
    EXPECT_FALSE(Restore(names, file));
    ASSERT_FALSE(log_.empty());
    EXPECT_TRUE(std::regex_match(
        log_.back(), std::regex("Error during restore of database " + Quote(Location()) +
                                " - " + messagePattern)))
        << log_.back();
    EXPECT_EQ(Snapshot(), before);
    // Started after the files are compared, since its append changes them. A lock left behind by
    // the failed restore would show up as a reply other than "ok".
    testing::LockProcess other(false, 2, "directory");
    EXPECT_EQ(other.Run("open " + dir_.path()), "ok");
    EXPECT_EQ(other.Run("opentable Claim"), "ok");
    EXPECT_EQ(other.Run("append Claim 50"), "ok");
    EXPECT_EQ(other.Run("closetable Claim"), "ok");
    Dir().CheckInvariants();
  }

  TDataSession session_;
  TDataDirectory* directory_ = nullptr;
  testing::TempDir store_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::uint16_t>> progress_;
  // Runs once, inside the next backup or restore, at its first progress report. Tests use it to
  // act while that operation still holds its locks.
  std::function<void()> onProgress_;
};

// The hour may have one or two digits, so both 9:05:00 and 09:05:00 fit.
const char kTime[] = R"(\d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2})";

// Follows one backup through its log, its progress reports and the finished file. Payer is asked
// for as "Payer.dat" on purpose: the log repeats the name as given, while the progress texts and
// the stored header use plain "Payer".
TEST_F(BackupRestoreTest, BackupLogsEachStepAndEachCopyInflatesToItsFile) {
  const Files live = Snapshot();
  const double before = LocalNow();
  ASSERT_TRUE(Backup({"Claim", "Payer.dat"}));
  const double after = LocalNow();
  const std::string location = Quote(Location());
  // The logged sizes are those of the live files, not of the compressed copies. A name that is not
  // in the snapshot makes at() throw.
  auto size = [&](const std::string& name) { return std::to_string(live.at(name).size()); };
  ExpectLog({
      "Backup of database " + location + " started at .+",
      "Backup file " + Quote(store_.file("db.bak")) + " created",
      "Starting backup of table Claim",
      "Backing up table Claim \\(data\\) " + size("Claim.dat") + " bytes",
      "Backing up table Claim \\(index\\) " + size("Claim.idx") + " bytes",
      "Backing up table Claim \\(BLOBs\\) " + size("Claim.blb") + " bytes",
      "Backup of table Claim completed",
      "Starting backup of table Payer.dat",
      "Backing up table Payer.dat \\(data\\) " + size("Payer.dat") + " bytes",
      "Backing up table Payer.dat \\(index\\) " + size("Payer.idx") + " bytes",
      "Backup of table Payer.dat completed",
      "Backup of database " + location + " completed at .+",
  });
  // The times are the locale's date-time texts.
  EXPECT_TRUE(std::regex_search(log_.front(), std::regex(kTime))) << log_.front();
  // Nothing but the backup is left in its folder.
  EXPECT_EQ(StoreFiles(), std::set<std::string>{"db.bak"});

  // The progress texts, in order of their first report, each ending at 100.
  std::vector<std::string> texts;
  std::map<std::string, std::uint16_t> last;
  for (const auto& [text, percent] : progress_) {
    // Collapses consecutive repeats only. If reports for "Claim (data)" came back after those for
    // the indexes, the text would appear twice and the comparison below would fail.
    if (texts.empty() || texts.back() != text) texts.push_back(text);
    // Later reports overwrite earlier ones, so each text ends up with its final percentage.
    last[text] = percent;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Claim (data)", "Claim (indexes)", "Claim (BLOBs)",
                                             "Payer (data)", "Payer (indexes)"}));
  for (const auto& [text, percent] : last) EXPECT_EQ(percent, 100) << text;

  // The file: its header and every copy inflating to the live file.
  TEngineFile file(engine_);
  file.SetFileName(store_.file("db.bak"));
  file.Open();
  // The reader is used strictly forward: header, then a block per table, then the files of that
  // block, loading each one before asking for the next.
  TBackupReader reader(file, engine_.SignatureDigest(), {".dat", ".idx", ".blb"});
  const TBackupHeader header = reader.ReadHeader();
  EXPECT_EQ(header.Signature, engine_.SignatureDigest());
  EXPECT_EQ(header.EngineVersion, 42600);
  // The stored time must lie between the two clock readings taken around the backup, so no guessed
  // tolerance is needed.
  EXPECT_GE(header.BackupTime, before);
  EXPECT_LE(header.BackupTime, after);
  EXPECT_EQ(header.Description, "nightly");
  EXPECT_EQ(header.TableNames, (std::vector<std::string>{"Claim", "Payer"}));
  std::vector<std::string> seen;
  TBackupBlock block;
  while (reader.NextBlock(block)) {
    EXPECT_EQ(block.BlobFieldCount, block.TableName == "Claim" ? 1 : 0);
    TBackupFileEntry entry;
    while (reader.NextFile(entry)) {
      seen.push_back(entry.FileName);
      TEngineFile out(engine_);
      out.SetFileName(store_.file("inflated"));
      out.CreateFile();
      reader.LoadFile(out, 100, {}, nullptr);
      // Closed before the bytes are read back, so the comparison sees the finished file. The same
      // name serves for each copy in turn.
      out.Close();
      EXPECT_EQ(ReadWholeFile(store_.file("inflated")), live.at(entry.FileName))
          << entry.FileName;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Claim.dat", "Claim.idx", "Claim.blb", "Payer.dat",
                                            "Payer.idx"}));
}

// Both handlers are still set by the fixture; the two false flags alone have to keep them silent.
TEST_F(BackupRestoreTest, NothingIsReportedUnlessWanted) {
  ASSERT_TRUE(Dir().BackupDatabase(store_.file("quiet.bak"), "", false, false, {"Claim"}, 1));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(progress_.empty());
  ASSERT_TRUE(Dir().RestoreDatabase(store_.file("quiet.bak"), {"Claim"}, false, false));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(progress_.empty());
}

// The outputs start with old values, so the test can tell a filled or emptied result from an
// untouched one. The tables come back in the order they were asked for, Payer before Claim.
TEST_F(BackupRestoreTest, ReadBackupInfoGivesTheHeader) {
  ASSERT_TRUE(Backup({"Payer", "Claim"}, 0));
  std::string description = "old";
  double time = 0;
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(Dir().ReadBackupInfo(store_.file("db.bak"), description, time, names));
  EXPECT_EQ(description, "nightly");
  EXPECT_NEAR(time, LocalNow(), 1.0 / 24);
  EXPECT_EQ(names, (std::vector<std::string>{"Payer", "Claim"}));

  names = {"stale"};
  EXPECT_FALSE(Dir().ReadBackupInfo(store_.file("missing.bak"), description, time, names));
  EXPECT_TRUE(names.empty());

  std::string bytes = ReadWholeFile(store_.file("db.bak"));
  // XOR with a nonzero value is certain to change the byte. One altered byte this near the start
  // must have the whole file refused.
  bytes[3] = static_cast<char>(bytes[3] ^ 0x55);
  WriteWholeFile(store_.file("foreign.bak"), bytes);
  EXPECT_FALSE(Dir().ReadBackupInfo(store_.file("foreign.bak"), description, time, names));
  EXPECT_TRUE(names.empty());
}

TEST_F(BackupRestoreTest, RestoreBringsBackTheNamedTablesIgnoringCase) {
  ASSERT_TRUE(Backup({"Claim", "Payer"}));
  const Files claimAtBackup = Snapshot("Claim");
  Append("Claim", 4);
  Append("Payer", 2);
  const Files payerChanged = Snapshot("Payer");
  // Without a real change since the backup, the equality after the restore would prove nothing.
  ASSERT_NE(Snapshot("Claim"), claimAtBackup);
  log_.clear();
  progress_.clear();

  // The odd case tests the name match; the log lines below carry the name as stored in the backup,
  // "Claim".
  ASSERT_TRUE(Restore({"cLAIM"}));
  EXPECT_EQ(Snapshot("Claim"), claimAtBackup);
  EXPECT_EQ(Snapshot("Payer"), payerChanged);
  // Only the three table files of each, no temporary or backup files.
  EXPECT_EQ(Snapshot().size(), 5u);
  const std::string location = Quote(Location());
  // Sizes come from the snapshot taken at backup time, because the live files have since grown by
  // a record.
  auto size = [&](const std::string& name) { return std::to_string(claimAtBackup.at(name).size()); };
  ExpectLog({
      "Restore of database " + location + " started at .+",
      "Backup file " + Quote(store_.file("db.bak")) + " read",
      "Starting restore of table Claim",
      "Restoring table Claim \\(data\\) " + size("Claim.dat") + " bytes",
      "Restoring table Claim \\(indexes\\) " + size("Claim.idx") + " bytes",
      "Restoring table Claim \\(BLOBs\\) " + size("Claim.blb") + " bytes",
      "Restore of table Claim completed",
      "Restore of database " + location + " completed at .+",
  });
  // The progress names the table, not the temporary files.
  ASSERT_FALSE(progress_.empty());
  for (const auto& [text, percent] : progress_) {
    EXPECT_TRUE(text == "Claim (data)" || text == "Claim (indexes)" || text == "Claim (BLOBs)")
        << text;
  }
  // The restored table works: it opens and takes another record.
  Append("Claim", 9);
  Dir().CheckInvariants();

  // A restore of a table that is gone recreates it.
  Dir().DeleteTable("Payer");
  ASSERT_TRUE(Restore({"Payer"}));
  // Payer has no BLOB field, so its .dat and .idx are the complete table.
  EXPECT_EQ(Snapshot("Payer").size(), 2u);
}

// An empty list means no tables, not all of them, and still counts as success. "Claims" shows that
// a name must match in full, as it differs from Claim by one letter.
TEST_F(BackupRestoreTest, AListNamingNoTableOfTheFileRestoresNothing) {
  ASSERT_TRUE(Backup({"Claim", "Payer"}));
  Append("Claim", 4);
  const Files before = Snapshot();
  log_.clear();
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"Nothing", "Claims"}}) {
    EXPECT_TRUE(Restore(names));
    EXPECT_EQ(Snapshot(), before);
  }
  const std::string location = Quote(Location());
  // log_ is cleared once before the loop, so the three lines of each of the two runs add up to
  // six.
  ExpectLog({
      "Restore of database " + location + " started at .+",
      "Backup file " + Quote(store_.file("db.bak")) + " read",
      "Restore of database " + location + " completed at .+",
      "Restore of database " + location + " started at .+",
      "Backup file " + Quote(store_.file("db.bak")) + " read",
      "Restore of database " + location + " completed at .+",
  });
}

// Each case spoils one copy of a sound backup in memory, writes it as bad.bak and expects a
// refusal with a particular error number. Claim gets a fourth record first, so a restore that
// slipped through would visibly change the live table.
TEST_F(BackupRestoreTest, ADamagedBackupLeavesTheLiveTableAndFreesTheLocks) {
  ASSERT_TRUE(Backup({"Claim", "Payer"}));
  Append("Claim", 4);
  const std::string sound = ReadWholeFile(store_.file("db.bak"));
  // The search includes the length byte, so it finds the stored file name and not a chance run of
  // the same letters.
  const std::size_t dataName = sound.find(Text("Claim.dat"));
  const std::size_t indexName = sound.find(Text("Claim.idx"));
  ASSERT_NE(dataName, std::string::npos);
  ASSERT_NE(indexName, std::string::npos);
  // Inside the first chunk's compressed bytes of Claim's data copy.
  const std::size_t inDataCopy = dataName + 10 + 4 + 8 + 17 + 4 + 20;

  std::string flipped = sound;
  flipped[inDataCopy] = static_cast<char>(flipped[inDataCopy] ^ 0x10);
  std::string foreign = sound;
  foreign[0] = static_cast<char>(foreign[0] ^ 1);
  auto renamed = [&](const std::string& from, const std::string& to) {
    std::string bytes = sound;
    // Replaces the length byte together with the text, so the name stays well formed and the
    // refusal is due to its content. "../Claim.dat" gets the length 12 and lengthens the file by
    // three bytes; "Payer.idx" is as long as "Claim.idx" and shifts nothing.
    bytes.replace(bytes.find(Text(from)), from.size() + 1, Text(to));
    return bytes;
  };
  // The place of a cut decides the error. At indexName + 3 the length byte promises nine
  // characters but two are left, which gives 8962; a cut or a flipped bit inside copied data gives
  // 15002. A foreign digest or an unacceptable file name gives 12036.
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"cut in the index copy", sound.substr(0, indexName + 30), ".*# 15002.*"},
      {"cut in the data copy", sound.substr(0, inDataCopy), ".*# 15002.*"},
      {"cut in a name", sound.substr(0, indexName + 3), ".*# 8962.*"},
      {"flipped byte", flipped, ".*# 15002.*"},
      {"foreign digest", foreign, ".*# 12036.*"},
      {"parent data name", renamed("Claim.dat", "../Claim.dat"), ".*# 12036.*"},
      {"absolute data name", renamed("Claim.dat", "/tmp/Claim.dat"), ".*# 12036.*"},
      {"parent index name", renamed("Claim.idx", "../Claim.idx"), ".*# 12036.*"},
      {"other table's index", renamed("Claim.idx", "Payer.idx"), ".*# 12036.*"},
  };
  // This is where "../Claim.dat" would land, so the checks below look here for stray files.
  const std::filesystem::path outside = std::filesystem::path(dir_.path()).parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(store_.file("bad.bak"), c.bytes);
    ExpectRefusedRestore({"Claim"}, "bad.bak", c.message);
    EXPECT_FALSE(std::filesystem::exists(outside / "Claim.dat"));
    EXPECT_FALSE(std::filesystem::exists(outside / "Claim.idx"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/Claim.dat"));
  }
  // The failed restores let go of the backup file: it can be replaced.
  EXPECT_TRUE(Backup({"Claim"}, 6, "bad.bak"));
  // The sound file restores.
  EXPECT_TRUE(Restore({"Claim"}));
}

// Makes each of the first six file moves of the swap fail in turn. Claim has three files, so the
// failures hit different stages of replacing them.
TEST_F(BackupRestoreTest, AFailedSwapAtEachMovePutsTheLiveTableBack) {
  ASSERT_TRUE(Backup({"Claim"}));
  Append("Claim", 4);
  for (int failAt = 1; failAt <= 6; ++failAt) {
    SCOPED_TRACE(failAt);
    int count = 0;
    SetTableSwapMoveHookForTesting([&](const std::string&, const std::string&) {
      // Just the one move fails; the moves that undo the earlier ones are counted too but let
      // through.
      return ++count == failAt ? KORVEL_OSEACCES : KORVEL_NONE;
    });
    ExpectRefusedRestore({"Claim"}, "db.bak", ".*# 11013.*");
    SetTableSwapMoveHookForTesting({});
    // With a failure at move n there are n - 1 good moves, the failed one and n - 1 moves back.
    // For failAt 4 that is 3 + 1 + 3 = 7, and for failAt 1 nothing has to be undone.
    EXPECT_EQ(count, 2 * failAt - 1);
  }
}

// Tries both kinds of user, a table opened by another process and one opened in this session. The
// helper process is scoped to its block, so its hold on the table is gone before the second
// attempt.
TEST_F(BackupRestoreTest, ATableInUseIsNotRestored) {
  ASSERT_TRUE(Backup({"Claim"}));
  Append("Claim", 4);
  {
    // Open in another process.
    testing::LockProcess other(false, 2, "directory");
    ASSERT_EQ(other.Run("open " + dir_.path()), "ok");
    ASSERT_EQ(other.Run("opentable Claim"), "ok");
    const Files before = Snapshot();
    log_.clear();
    EXPECT_FALSE(Restore({"Claim"}));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(std::regex_match(log_.back(), std::regex("Error during restore of database .* - .*# 11013.*")))
        << log_.back();
  }
  // Open here with a user on it.
  TDataTable& open = Dir().OpenTable("Claim", {}, false, false, false, false, false, false);
  const Files before = Snapshot();
  EXPECT_FALSE(Restore({"Claim"}));
  EXPECT_EQ(Snapshot(), before);
  Dir().CloseTable(&open, false, false, false, false);
  // Free again, it is restored.
  EXPECT_TRUE(Restore({"Claim"}));
}

// Each list names a good table before the bad one, so a failure may come after work has begun. The
// earlier backup must survive that byte for byte, with no partial file beside it.
TEST_F(BackupRestoreTest, AFailedBackupLeavesTheEarlierFileIntact) {
  ASSERT_TRUE(Backup({"Claim"}));
  const std::string earlier = ReadWholeFile(store_.file("db.bak"));
  Append("Claim", 4);
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"Claim", "Missing"}, std::vector<std::string>{"Payer", "../Claim"}}) {
    log_.clear();
    EXPECT_FALSE(Backup(names));
    EXPECT_TRUE(std::regex_match(
        log_.back(), std::regex("Error during backup of database " + Quote(Location()) + " - .+")))
        << log_.back();
    EXPECT_EQ(ReadWholeFile(store_.file("db.bak")), earlier);
    EXPECT_EQ(StoreFiles(), std::set<std::string>{"db.bak"});
  }
  // An unknown compression level fails as well, and a good backup replaces
  // the earlier file.
  EXPECT_FALSE(Backup({"Claim"}, 12));
  EXPECT_EQ(ReadWholeFile(store_.file("db.bak")), earlier);
  ASSERT_TRUE(Backup({"Claim"}));
  // The new backup holds the record with id 4 that was appended after the earlier one, so the
  // bytes have to differ.
  EXPECT_NE(ReadWholeFile(store_.file("db.bak")), earlier);
  EXPECT_EQ(StoreFiles(), std::set<std::string>{"db.bak"});
  // The locks are free: another process writes at once.
  testing::LockProcess other(false, 2, "directory");
  EXPECT_EQ(other.Run("open " + dir_.path()), "ok");
  EXPECT_EQ(other.Run("opentable Claim"), "ok");
  EXPECT_EQ(other.Run("append Claim 60"), "ok");
}

TEST_F(BackupRestoreTest, AnotherProcessReadsButCannotWriteDuringABackup) {
  testing::LockProcess other(false, 2, "directory");
  ASSERT_EQ(other.Run("open " + dir_.path()), "ok");
  ASSERT_EQ(other.Run("opentable Claim"), "ok");
  std::string read;
  std::string write;
  // Runs inside BackupDatabase, while its locks are held. The replies are kept and checked
  // afterwards; had the hook never run, both strings would be empty and both checks would fail.
  onProgress_ = [&] {
    read = other.Run("ids Claim");
    write = other.Run("append Claim 70");
  };
  ASSERT_TRUE(Backup({"Claim", "Payer"}));
  EXPECT_EQ(read, "ok 0 1,2,3");
  EXPECT_EQ(write.rfind("err", 0), 0u) << write;
  EXPECT_EQ(other.Run("append Claim 70"), "ok");
  // 70 appears once, so the append refused during the backup left nothing behind.
  EXPECT_EQ(other.Run("ids Claim"), "ok 0 1,2,3,70");
}

TEST_F(BackupRestoreTest, AnotherProcessCannotReadDuringARestore) {
  ASSERT_TRUE(Backup({"Claim"}));
  testing::LockProcess other(false, 2, "directory");
  // The helper opens the directory but no table, because an open Claim would make the restore
  // itself fail.
  ASSERT_EQ(other.Run("open " + dir_.path()), "ok");
  std::string opened;
  // Payer is not being restored, yet opening it must fail too: the restore shuts out readers of
  // the whole database, not just of the named table.
  onProgress_ = [&] { opened = other.Run("opentable Payer"); };
  ASSERT_TRUE(Restore({"Claim"}));
  EXPECT_EQ(opened.rfind("err", 0), 0u) << opened;
  EXPECT_EQ(other.Run("opentable Claim"), "ok");
  EXPECT_EQ(other.Run("append Claim 80"), "ok");
  EXPECT_EQ(other.Run("ids Claim"), "ok 0 1,2,3,80");
}

// The backup goes to a real file although the tables exist in memory. Deleting Note in between
// makes sure that the table found later came out of that file.
TEST_F(BackupRestoreTest, AMemoryDatabaseBacksUpToDiskAndRestores) {
  TDataDirectory& memory = session_.OpenDirectory("Memory", "", false, false, 0);
  TDataTable& table = memory.CreateTable("Note", false, Definition(true));
  memory.CloseTable(&table, false, false, false, false);
  ASSERT_TRUE(memory.BackupDatabase(store_.file("memory.bak"), "m", false, false, {"Note"}, 6));
  memory.DeleteTable("Note");
  EXPECT_FALSE(memory.TableExists("Note", false, false));
  ASSERT_TRUE(memory.RestoreDatabase(store_.file("memory.bak"), {"Note"}, false, false));
  TDataTable& back = memory.OpenTable("Note", {}, true, false, false, false, false, false);
  EXPECT_EQ(back.GetDescription(), "claims");
  memory.CloseTable(&back, false, false, false, false);
  std::vector<std::string> names;
  memory.GetTableNames(names, false);
  // The exact list also shows that the restore left no helper tables under other names.
  EXPECT_EQ(names, std::vector<std::string>{"Note"});
  session_.CloseDirectory(&memory, true);
}

// A session whose server answers from a script.
class ScriptedServer final : public TDataSession {
 public:
  // The remote session type is what sends the directory's calls through RemoteExchange.
  explicit ScriptedServer(TDataEngine& engine) : TDataSession(engine) {
    SetSessionType(kSessionRemote);
  }
  std::vector<TRemoteRequest> requests;
  std::vector<TRemoteReply> replies;

 protected:
  // Records the request before answering, so requests without a scripted reply are seen as well.
  // Replies are used up from the front; once the script is empty, a default reply is returned.
  TRemoteReply RemoteExchange(const TRemoteRequest& request) override {
    requests.push_back(request);
    if (replies.empty()) return {};
    TRemoteReply reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
// Four bytes, lowest first: 9 becomes 9, 0, 0, 0.
std::vector<std::uint8_t> Int32(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  le::StoreI32(bytes.data(), value);
  return bytes;
}

// Checks the exact parameter lists of the three requests and how damaged replies are handled. The
// sessions live in inner scopes so that they are gone before the engine is stopped.
TEST(BackupRemoteTest, RequestsCarryTheirParametersAndRepliesAreBounded) {
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  {
    ScriptedServer session(engine);
    TDataDirectory& directory = session.OpenDirectory("db", "", false, true, 0);
    directory.SetRemoteHandle(9);
    // The first byte of a reply carries the result: 1 makes the call return true, 0 false.
    session.replies = {TRemoteReply{{{1}}}, TRemoteReply{{{0}}}};
    EXPECT_TRUE(directory.BackupDatabase("b.bak", "desc", true, false, {"A", "B"}, 5));
    EXPECT_FALSE(directory.RestoreDatabase("b.bak", {"A"}, false, true));
    ASSERT_EQ(session.requests.size(), 2u);
    EXPECT_EQ(session.requests[0].Code, REQUEST_BACKUP);
    // The directory handle comes first, and the table names follow their count. The two flags
    // travel last and in reverse order: passed as true, false, they arrive as 0, 1. The restore
    // request below swaps its flags the same way.
    EXPECT_EQ(session.requests[0].Params,
              (std::vector<std::vector<std::uint8_t>>{Int32(9), Bytes("b.bak"), Bytes("desc"),
                                                      {5}, Int32(2), Bytes("A"), Bytes("B"),
                                                      {0}, {1}}));
    EXPECT_EQ(session.requests[1].Code, REQUEST_RESTORE);
    EXPECT_EQ(session.requests[1].Params,
              (std::vector<std::vector<std::uint8_t>>{Int32(9), Bytes("b.bak"), Int32(1),
                                                      Bytes("A"), {1}, {0}}));

    std::vector<std::uint8_t> time(8);
    // 45000.25 has an exact binary form, so the value read back can be compared with plain
    // equality.
    le::StoreDouble(time.data(), 45000.25);
    // Cleared so that index 0 further down is the first info request.
    session.requests.clear();
    // One good reply, three bad ones, then a good one without tables. The second announces three
    // names but carries two, the third has a time of two bytes where eight are needed, and the
    // fourth reports failure.
    session.replies = {
        TRemoteReply{{{1}, Bytes("d"), time, Int32(2), Bytes("A"), Bytes("B")}},
        TRemoteReply{{{1}, Bytes("d"), time, Int32(3), Bytes("A"), Bytes("B")}},  // short
        TRemoteReply{{{1}, Bytes("d"), {1, 2}, Int32(0)}},                        // bad time
        TRemoteReply{{{0}}},
        TRemoteReply{{{1}, Bytes("e"), time, Int32(0)}},  // a backup of no table
    };
    std::string description;
    double backupTime = 0;
    std::vector<std::string> names;
    ASSERT_TRUE(directory.ReadBackupInfo("b.bak", description, backupTime, names));
    EXPECT_EQ(description, "d");
    EXPECT_EQ(backupTime, 45000.25);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    // Uses up the three bad replies. The good call before them filled names with A and B, so the
    // first round proves that a failure empties the list.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(directory.ReadBackupInfo("b.bak", description, backupTime, names));
      EXPECT_TRUE(names.empty());
    }
    ASSERT_TRUE(directory.ReadBackupInfo("b.bak", description, backupTime, names));
    EXPECT_EQ(description, "e");
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(session.requests[0].Code, REQUEST_BACKUPINFO);
    EXPECT_EQ(session.requests[0].Params,
              (std::vector<std::vector<std::uint8_t>>{Int32(9), Bytes("b.bak")}));
    session.CloseDirectory(&directory, true);
  }
  {
    // Until the client exists, the requests raise the remote error.
    TDataSession session(engine);
    session.SetSessionType(kSessionRemote);
    TDataDirectory& directory = session.OpenDirectory("db", "", false, true, 0);
    std::string description;
    double time = 0;
    std::vector<std::string> names;
    // Here the call raises an error and does not return false, as it does for a reply of 0. CodeOf
    // turns the raised error into its code.
    EXPECT_EQ(CodeOf([&] { (void)directory.BackupDatabase("b", "", false, false, {}, 1); }),
              KORVEL_REMOTECONNECT);
    EXPECT_EQ(CodeOf([&] { (void)directory.ReadBackupInfo("b", description, time, names); }),
              KORVEL_REMOTECONNECT);
    EXPECT_EQ(CodeOf([&] { (void)directory.RestoreDatabase("b", {}, false, false); }),
              KORVEL_REMOTECONNECT);
    session.CloseDirectory(&directory, true);
  }
  engine.StopEngine();
}

}  // namespace
}  // namespace korvel
