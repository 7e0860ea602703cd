/*
 * Exercises the table operations on a real engine and a temporary directory. The fixture starts an
 * engine, opens the directory in a session and offers Create, which makes a table and closes it
 * again; the tests then read the result back through ReadTableHeader, OpenTable or the raw file.
 * Precondition checks are driven from a table of states, including their effect on a pending
 * transaction, and the merging of text index parameters is tested without any files.
 */
#include "cursor/tables/table_operations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cursor/tables/table_header.h"
#include "cursor/tables/table_names.h"
#include "storage/engine/engine_error.h"
#include "storage/session/data_session.h"
#include "testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using testing::CodeOf;
using testing::MakeField;

// Returned by value, so that a test can change its copy before creating the table.
TCreateTableInput SimpleInput() {
  TCreateTableInput input;
  input.Fields = {MakeField(1, "Name", field_type::kString, 30),
                  MakeField(2, "Amount", field_type::kInteger)};
  input.Description = "claims";
  return input;
}

class TableOperationsTest : public ::testing::Test {
 protected:
  // The engine has to be started before the session opens a directory on it.
  TableOperationsTest() : session_(std::make_unique<TDataSession>(engine_)) {
    engine_.StartEngine("korvel.lck");
    directory_ = &session_->OpenDirectory("db", dir_.path(), false, false, 0);
  }
  // Takes its own copy of the input, so the caller's stays as written for a second use.
  // CreateTableFiles hands back an open table, which is closed here so that later steps start with
  // no table left open. An error goes straight to the test.
  void Create(const std::string& name, TCreateTableInput input, bool overwrite = false) {
    TDataTable& table = CreateTableFiles(*directory_, name, input, overwrite);
    directory_->CloseTable(&table, false, false, false, false);
  }

  TDataEngine engine_;
  testing::TempDir dir_;
  // Declared after the engine and the temporary directory so that it is destroyed before them; the
  // session refers to the engine and works on files in that directory.
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
};

TEST(TableOperationNeedsTest, EachOperationChecksItsPreconditionsInOrder) {
  struct Row {
    TTableOperation Operation;
    TTableOperationState State;
    ErrorCode Expected;
  };
  using O = TTableOperation;
  const TTableOperationState ok{true, false, false, false, false};
  const TTableOperationState open{true, false, true, false, false};
  const TTableOperationState shared{false, false, false, false, false};
  const TTableOperationState readOnly{true, true, false, false, false};
  // Breaks all three conditions at once, so the code returned shows which one is checked first.
  // Optimize, which needs all three, reports the open table, while create may work on an open one
  // and reports the missing exclusive access.
  const TTableOperationState all{false, true, true, false, false};
  const Row rows[] = {
      {O::kCreate, ok, KORVEL_NONE},
      {O::kCreate, open, KORVEL_NONE},
      {O::kCreate, shared, KORVEL_NEEDEXCLACCESS},
      {O::kCreate, readOnly, KORVEL_OSEACCES},
      {O::kEmpty, open, KORVEL_NONE},
      {O::kEmpty, shared, KORVEL_NEEDEXCLACCESS},
      {O::kEmpty, readOnly, KORVEL_OSEACCES},
      {O::kDelete, shared, KORVEL_NONE},
      {O::kDelete, readOnly, KORVEL_NONE},
      {O::kDelete, open, KORVEL_TABLEOPEN},
      {O::kRename, open, KORVEL_TABLEOPEN},
      {O::kRename, readOnly, KORVEL_NONE},
      {O::kOptimize, ok, KORVEL_NONE},
      {O::kOptimize, open, KORVEL_TABLEOPEN},
      {O::kOptimize, shared, KORVEL_NEEDEXCLACCESS},
      {O::kOptimize, readOnly, KORVEL_OSEACCES},
      {O::kOptimize, all, KORVEL_TABLEOPEN},     // closed is checked first
      {O::kCreate, all, KORVEL_NEEDEXCLACCESS},  // then exclusive, then writable
      {O::kCopy, all, KORVEL_NONE},
  };
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  testing::TempDir dir;
  TDataSession session(engine);
  TDataDirectory& directory = session.OpenDirectory("db", dir.path(), false, false, 0);
  TErrorContext context;
  context.TableName = "Claim";
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.Operation));
    EXPECT_EQ(CodeOf([&] { CheckTableOperation(row.Operation, row.State, directory, context); }),
              row.Expected);
  }
}

TEST_F(TableOperationsTest, MaintenanceCommitsThePendingTransactionUnlessOnATableResult) {
  Create("Claim", SimpleInput());
  TErrorContext context;
  directory_->StartTransaction(true);
  // Without a running transaction the later checks that none is left would pass for no reason, so
  // the test stops here.
  ASSERT_TRUE(directory_->InTransaction());
  // A result cursor whose rows are in a table of the database: no commit.
  CheckTableOperation(TTableOperation::kCopy, {false, false, true, true, false}, *directory_,
                      context);
  EXPECT_TRUE(directory_->InTransaction());
  CheckTableOperation(TTableOperation::kCopy, {false, false, true, true, true}, *directory_,
                      context);
  EXPECT_FALSE(directory_->InTransaction());
  // The copy above ended the first transaction, so the delete needs a new one to act on.
  directory_->StartTransaction(true);
  CheckTableOperation(TTableOperation::kDelete, {}, *directory_, context);
  EXPECT_FALSE(directory_->InTransaction());
}

TEST(TextIndexParamsTest, DefaultsAreReplacedOnlyByWhatIsGiven) {
  // A set without any character stands for "not given", so it can't be used to ask for no
  // characters.
  const TTextCharSet none{};
  TTextIndexParams defaults = MergeTextIndexParams(nullptr, none, none);
  EXPECT_EQ(defaults.StopWords.size(), 22u);
  EXPECT_EQ(defaults.SpaceChars, DefaultSpaceChars());
  EXPECT_EQ(defaults.IncludeChars, DefaultIncludeChars());

  TLocaleStringList words;
  words.Add("foo");
  TTextCharSet space{};
  // The set has one bit per character, eight to a byte: 32 / 8 is byte 4 and 32 % 8 is bit 0,
  // hence 0x01.
  space[4] = 0x01;  // character 32
  TTextIndexParams given = MergeTextIndexParams(&words, space, none);
  ASSERT_EQ(given.StopWords.size(), 1u);
  EXPECT_EQ(given.StopWords[0], "foo");
  EXPECT_EQ(given.SpaceChars, space);
  EXPECT_EQ(given.IncludeChars, DefaultIncludeChars());
  // An empty list given is a list: no stop words at all.
  TLocaleStringList empty;
  // For stop words a null pointer means the defaults, which keeps the empty list free to mean
  // none.
  EXPECT_TRUE(MergeTextIndexParams(&empty, none, space).StopWords.empty());
}

TEST_F(TableOperationsTest, CreateRefusesAnExistingTableUnlessOverwriting) {
  Create("Claim", SimpleInput());
  try {
    // Differs from the existing table in case only and is still refused; the message shows the
    // name as it was asked for.
    Create("claim", SimpleInput());
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_TABLEEXISTS);
    EXPECT_NE(std::string(error.what()).find("The table 'claim' already exists"), std::string::npos)
        << error.what();
  }
  TCreateTableInput wider = SimpleInput();
  wider.Fields.push_back(MakeField(3, "Extra", field_type::kBoolean));
  wider.Description = "again";
  Create("Claim", wider, true);
  TableFileHeader header;
  EXPECT_EQ(ReadTableHeader(*directory_, "Claim", header), "");
  // Three fields and the new description show that overwriting replaced the old definition.
  EXPECT_EQ(header.FieldCount, 3);
  EXPECT_EQ(header.Description, "again");
}

TEST_F(TableOperationsTest, CreateRoundsSizesAndCompletesTheDefinition) {
  TCreateTableInput input = SimpleInput();
  input.IndexPageSize = 1020;
  // 1001 + 7 is 1008, already a multiple of 8. The page size goes from 1020 to 1024, the smallest
  // size accepted, so rounding has to come before the limit check.
  input.BlobBlockSize = 1001;
  input.Fields[0].Name = "  Name ";
  Create("Claim", input);
  TableFileHeader header;
  (void)ReadTableHeader(*directory_, "Claim", header);
  EXPECT_EQ(header.IndexPageSize, 1024);
  EXPECT_EQ(header.BlobBlockSize, 1008);
  TDataTable& table = directory_->OpenTable("Claim", {}, false, false, false, false, false, false);
  EXPECT_EQ(table.GetFieldDescriptor(1)->Name, "Name");
  EXPECT_TRUE(table.HasNoPrimaryKey());
  directory_->CloseTable(&table, false, false, false, false);
  // Refused definitions create nothing.
  TCreateTableInput bad = SimpleInput();
  // 1000 is a multiple of 8 and stays below 1024 after rounding.
  bad.IndexPageSize = 1000;
  EXPECT_EQ(CodeOf([&] { Create("Other", bad); }), KORVEL_INDEXLIMIT);
  EXPECT_FALSE(directory_->TableExists("Other", false, false));
}

TEST_F(TableOperationsTest, NamesThatLeaveTheDirectoryAreRefused) {
  // Both slashes and the colon are refused on every platform, and so is ".." anywhere in a name,
  // even in "a..b". Single dots and blanks are fine, as the second list shows.
  const char* names[] = {"../Claim", "..\\Claim", "sub/Claim", "sub\\Claim",
                         "C:Claim",  "..",        "a..b",      "/tmp/Claim"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsPlainTableName(name));
    EXPECT_EQ(CodeOf([&] { Create(name, SimpleInput()); }), KORVEL_OSEACCES);
  }
  for (const char* name : {"Claim", "Claim.dat", "Claim 2", ".hidden"}) {
    EXPECT_TRUE(IsPlainTableName(name)) << name;
  }
  // Nothing was made anywhere: the directory holds only the lock file.
  std::vector<std::string> tables;
  directory_->GetTableNames(tables, false);
  EXPECT_TRUE(tables.empty());
}

TEST_F(TableOperationsTest, HeaderReadChecksVersionSignatureAndPassword) {
  Create("Claim", SimpleInput());
  TCreateTableInput secret = SimpleInput();
  secret.Encrypted = true;
  secret.Password = "s3cret";
  Create("Secret", secret);
  TableFileHeader header;
  // The return value is the table's password.
  EXPECT_EQ(ReadTableHeader(*directory_, "Secret", header), "s3cret");
  EXPECT_TRUE(header.Encrypted);
  // A session without the password and no handler to ask: 10498.
  TDataSession other(engine_);
  TDataDirectory& otherDirectory = other.OpenDirectory("db2", dir_.path(), false, false, 0);
  EXPECT_EQ(CodeOf([&] { (void)ReadTableHeader(otherDirectory, "Secret", header); }),
            KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(CodeOf([&] { (void)ReadTableHeader(*directory_, "Missing", header); }),
            KORVEL_OSENOENT);

  // Overwrites one byte at Offset with Value. Versions 7 and 5 lie on either side of the current
  // one and give different codes: a newer file counts as a bad signature, an older one as an old
  // version.
  struct Damage {
    const char* Name;
    std::size_t Offset;
    std::uint8_t Value;
    ErrorCode Expected;
  };
  const Damage damages[] = {
      {"newer version", prefix_offset::kVersion, 7, KORVEL_BADSIGNATURE},
      {"older version", prefix_offset::kVersion, 5, KORVEL_OLDVERSION},
      {"foreign signature", prefix_offset::kSignature, 0x5a, KORVEL_BADSIGNATURE},
      {"description too long", data_header_offset::kDescription, 200, KORVEL_HEADERCORRUPT},
  };
  const std::string path = dir_.file("Claim.dat");
  const std::string good = testing::ReadWholeFile(path);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    // Starts from the good bytes each time, so that each case has a single damaged byte.
    std::string bytes = good;
    bytes[damage.Offset] = static_cast<char>(damage.Value);
    testing::WriteWholeFile(path, bytes);
    EXPECT_EQ(CodeOf([&] { (void)ReadTableHeader(*directory_, "Claim", header); }),
              damage.Expected);
  }
  // Cuts the file off after 100 bytes, before the header is complete, which must be reported as
  // damage and not read as far as it goes.
  testing::WriteWholeFile(path, good.substr(0, 100));
  EXPECT_EQ(CodeOf([&] { (void)ReadTableHeader(*directory_, "Claim", header); }),
            KORVEL_HEADERCORRUPT);
}

}  // namespace
}  // namespace korvel
