// The definitions CREATE TABLE, CREATE INDEX and ALTER TABLE build before
// any file changes: descriptors, index placement, the key-size check and
// the refused positions.

#include "cursor/tables/table_definitions.h"
#include "sql/ddl_builder.h"
#include "sql/ddl_executor.h"
#include "sql/ddl_query_executor.h"
#include "sql/tests/ddl_test_support.h"

namespace korvel::testing {
namespace {

// Checks how a parsed CREATE TABLE, CREATE INDEX or ALTER TABLE turns into table and index
// definitions. The first tests build statements by hand with small helpers, pass them to
// PrepareCreateTable and read the descriptors it returns, with no table on disk. The later ones
// use a fixture with real tables and either run SQL or stop after the executor's Prepare, which
// has to come before its prepared result is read. Where a statement must leave the table alone,
// the bytes of its data and index files are compared before and after.
TDdlColumn Column(const std::string& name, std::uint8_t type, std::uint16_t size = 0) {
  TDdlColumn column;
  column.FieldName = name;
  column.TypeGiven = true;
  column.DataType = type;
  column.Size = size;
  return column;
}

TDdlIndex Index(const std::string& name, std::vector<std::string> fields) {
  TDdlIndex index;
  index.IndexName = name;
  index.Place = {3, 5};
  for (const std::string& field : fields) index.Fields.push_back({field, false, {3, 7}});
  return index;
}

// Table options stay as a new TDdlStatement has them, so a test sees the defaults unless it sets
// its own.
TDdlStatement Create(std::vector<TDdlColumn> columns, std::vector<TDdlIndex> indexes) {
  TDdlStatement s;
  s.Kind = SqlStatementKind::kCreateTable;
  s.TargetTableName = "T";
  s.Columns = std::move(columns);
  s.Indexes = std::move(indexes);
  return s;
}

TEST(DdlBuilderTest, ColumnsBecomeNumberedDescriptors) {
  TDdlColumn name = Column("Name", field_type::kString, 30);
  name.Description = "the name";
  name.Required = true;
  name.CharCase = 2;
  name.DefaultValue = "x";
  name.MinValue = "a";
  name.MaxValue = "zzz";
  TDdlColumn amount = Column("Amount", field_type::kBcd);
  amount.Scale = 4;
  amount.Size = 99;  // only strings and bytes keep a size
  TDdlColumn memo = Column("Memo", field_type::kBlob);
  memo.SubType = field_subtype::kMemo;
  memo.Compression = 6;
  const TPreparedCreateTable prepared =
      PrepareCreateTable(Create({name, amount, memo, Column("Raw", field_type::kVarBytes, 12)}, {}));
  const std::vector<FieldDescriptor>& f = prepared.Table.Fields;
  ASSERT_EQ(f.size(), 4u);
  // Numbers start at 1 and follow the order of the columns in the statement, so Amount, listed
  // second, gets 2.
  EXPECT_EQ(f[0].Number, 1);
  EXPECT_EQ(f[0].Name, "Name");
  EXPECT_EQ(f[0].DeclaredSize, 30);
  EXPECT_EQ(f[0].Description, "the name");
  EXPECT_TRUE(f[0].Required);
  EXPECT_EQ(f[0].CharCase, 2);
  EXPECT_EQ(f[0].DefaultValue, "x");
  EXPECT_EQ(f[0].MinValue, "a");
  EXPECT_EQ(f[0].MaxValue, "zzz");
  EXPECT_EQ(f[1].Number, 2);
  EXPECT_EQ(f[1].DeclaredSize, 0);
  EXPECT_EQ(f[1].DeclaredDecimals, 4);
  EXPECT_EQ(f[2].SubType, field_subtype::kMemo);
  EXPECT_EQ(f[2].BlobCompression, 6);
  EXPECT_EQ(f[3].DeclaredSize, 12);
  // No key: the RecordID primary; user version 1 unless given.
  EXPECT_TRUE(prepared.Table.Indexes[0].IsEmpty());
  // The primary index in slot zero is not counted here.
  EXPECT_EQ(prepared.Table.SecondaryCount, 0u);
  EXPECT_EQ(prepared.Table.UserMajorVersion, 1);
  EXPECT_FALSE(prepared.StopWordsGiven);
}

TEST(DdlBuilderTest, TableOptionsTakeTheirDefaultsUnlessGiven) {
  struct Case {
    std::optional<std::int32_t> pageSize, blobBlock;
    std::int64_t wantPage, wantBlob;
  };
  // The first case leaves both sizes unset, so 4096 and 512 must come from the defaults; the
  // second must carry 8192 and 1024 through unchanged.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 4096, 512}, Case{8192, 1024, 8192, 1024}}) {
    TDdlStatement s = Create({Column("Name", field_type::kString, 10)}, {});
    if (c.pageSize) s.Table.IndexPageSize = *c.pageSize;
    if (c.blobBlock) s.Table.BlobBlockSize = *c.blobBlock;
    const TPreparedCreateTable prepared = PrepareCreateTable(s);
    EXPECT_EQ(static_cast<std::int64_t>(prepared.Table.IndexPageSize), c.wantPage);
    EXPECT_EQ(static_cast<std::int64_t>(prepared.Table.BlobBlockSize), c.wantBlob);
    EXPECT_EQ(prepared.Table.LocaleId, 0u);
    EXPECT_FALSE(prepared.Table.Encrypted);
  }
}

TEST(DdlBuilderTest, ThePrimaryKeyTakesSlotZeroAndUniqueColumnsFollow) {
  TDdlIndex unique = Index("Code", {"Code"});
  unique.Unique = true;
  // RecordHash is not among the statement's columns; it must resolve to the system field number.
  TDdlIndex primary = Index("", {"Id", "RecordHash"});
  primary.Fields[1].Descending = true;
  primary.NoCase = true;
  primary.Compression = kPackTrailing;
  // The primary key is listed last on purpose of the check: it must still land in slot zero, with
  // Code moved to slot 1.
  const TPreparedCreateTable prepared = PrepareCreateTable(
      Create({Column("Id", field_type::kInteger), Column("Code", field_type::kString, 5)},
             {unique, primary}));
  const IndexDescriptorSet& x = prepared.Table.Indexes;
  EXPECT_EQ(prepared.Table.SecondaryCount, 1u);
  EXPECT_EQ(x[0].Name, "");
  EXPECT_EQ(x[0].KeyFieldCount, 2);
  EXPECT_EQ(x[0].FieldNumbers[0], 1);
  EXPECT_EQ(x[0].FieldNumbers[1], kRecordHashFieldNumber);
  EXPECT_EQ(x[0].FieldDescending[1], 1);
  // One descending field of the two is enough to mark the whole index descending.
  EXPECT_TRUE(x[0].Descending);
  EXPECT_TRUE(x[0].CaseInsensitive);
  EXPECT_EQ(x[0].Compression, kPackTrailing);
  EXPECT_EQ(x[1].Name, "Code");
  EXPECT_TRUE(x[1].Unique);
  EXPECT_EQ(x[1].FieldNumbers[0], 2);
  EXPECT_FALSE(x[1].Descending);

  // A second primary key is refused where it stands.
  try {
    (void)PrepareCreateTable(Create({Column("Id", field_type::kInteger)},
                                    {Index("", {"Id"}), Index("", {"RecordID"})}));
    ADD_FAILURE();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_SQLPARSE);
    // The line is the one Index put into the statement, so the error must carry a position taken
    // from there.
    EXPECT_EQ(error.Context().ErrorLine, 3);
    EXPECT_EQ(error.ErrorMessage(),
              "Only one primary index allowed per table in CREATE TABLE SQL statement");
  }
  // More secondary indexes than slots.
  std::vector<TDdlIndex> many;
  // Names run from I0 to I30, all different, so a repeated name cannot be the cause of the
  // refusal.
  for (int i = 0; i < 31; ++i) many.push_back(Index("I" + std::to_string(i), {"Id"}));
  EXPECT_EQ(CodeOf([&] { (void)PrepareCreateTable(Create({Column("Id", field_type::kInteger)}, many)); }),
            KORVEL_INDEXLIMIT);
}

TEST(DdlBuilderTest, TheTextIndexIsTheSystemOne) {
  TDdlStatement s = Create({Column("Id", field_type::kInteger), Column("Note", field_type::kBlob)}, {});
  s.Columns[1].SubType = field_subtype::kMemo;
  // The name, the uniqueness and the descending field are set here only to be dropped: the
  // descriptor below has the system name and neither flag.
  TDdlIndex text = Index("ignored", {"Note"});
  text.Unique = true;
  text.Fields[0].Descending = true;
  s.TextIndex = text;
  s.StopWords = std::vector<std::string>{"the", "a"};
  const TPreparedCreateTable prepared = PrepareCreateTable(s);
  const IndexDescriptor& t = prepared.Table.Indexes[kFullTextSlot];
  EXPECT_EQ(t.Name, "Sys Text");
  EXPECT_FALSE(t.Unique);
  EXPECT_FALSE(t.Descending);
  // The statement asks for no compression; the text index gets full packing by itself.
  EXPECT_EQ(t.Compression, kPackFull);
  EXPECT_TRUE(t.TextIndex);
  EXPECT_EQ(t.FieldNumbers[0], 2);
  EXPECT_TRUE(prepared.StopWordsGiven);
  EXPECT_EQ(prepared.StopWords.Count(), 2);
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need the fixture
// have a suite of their own.
class DdlBuilderTableTest : public DdlFixture {};

TEST_F(DdlBuilderTableTest, AKeyTooLongIsRefusedBeforeAnyFileChanges) {
  (void)Run("CREATE TABLE Claim (A VARCHAR(512), B VARCHAR(512), C VARCHAR(512), "
            "D VARCHAR(512), E VARCHAR(512), F VARCHAR(512), G VARCHAR(512), H VARCHAR(512), "
            "I VARCHAR(512), J INTEGER)");
  AppendRows("Claim", {{"a", "b"}});
  // Read after the row is appended, so the later comparison covers stored data as well as the
  // table's definition.
  const std::string dat = FileBytes("Claim.dat");
  const std::string idx = FileBytes("Claim.idx");
  // 8 fields of 513 key bytes fit a 16384-byte page's key; the ninth does
  // not, whatever the page.
  const char* const sql =
      "CREATE INDEX Wide ON Claim (A, B, C, D, E, F, G, H, I)";
  try {
    (void)Run(sql);
    ADD_FAILURE();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDKEY);
    EXPECT_EQ(error.ErrorIndexName(), "Wide");
    EXPECT_EQ(error.ErrorTableName(), "Claim");
  }
  EXPECT_EQ(FileBytes("Claim.dat"), dat);
  EXPECT_EQ(FileBytes("Claim.idx"), idx);
  // The table was made without a key, so the one index left is its RecordID primary; Wide left no
  // trace.
  EXPECT_EQ(IndexShape("Claim").size(), 1u);
  // A key the table's pages take is built.
  (void)Run("CREATE INDEX Narrow ON Claim (J, A)");
  EXPECT_EQ(IndexShape("Claim").size(), 2u);
}

TEST_F(DdlBuilderTableTest, APositionBelowOneIsRefused) {
  (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20))");
  for (const std::int32_t at : {0, -1, -7}) {
    SCOPED_TRACE(at);
    // Built by hand, so the position reaches the executor without passing through the parser.
    TDdlStatement s;
    s.Kind = SqlStatementKind::kAlterTable;
    s.TargetTableName = "Claim";
    TDdlColumn add = Column("Extra", field_type::kInteger);
    add.IsAdd = true;
    add.Position = at;
    add.Place = {1, 23};
    s.Columns = {add};
    TDdlExecutor executor(*directory_, s);
    try {
      // Only prepared, never executed: the table keeps its two columns for the next round and for
      // the ALTER after the loop.
      executor.Prepare();
      ADD_FAILURE();
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_SQLPARSE);
      EXPECT_EQ(error.ErrorMessage(), "Invalid column position " + std::to_string(at) +
                                          " in ALTER TABLE SQL statement");
      EXPECT_EQ(error.Context().ErrorColumn, 23);
    }
    // The same statement becomes a REDEFINE of an existing column with the position unchanged, so
    // both kinds of change must refuse it.
    s.Columns[0].IsAdd = false;
    s.Columns[0].IsRedefine = true;
    s.Columns[0].FieldName = "Name";
    TDdlExecutor redefine(*directory_, s);
    EXPECT_EQ(CodeOf([&] { redefine.Prepare(); }), KORVEL_SQLPARSE);
  }
  // AT n past the end places the column last.
  (void)Run("ALTER TABLE Claim ADD Extra INTEGER AT 9, REDEFINE Id AT 2");
  // From Id, Name the ADD gives Id, Name, Extra, since 9 is past the end; moving Id to 2 then
  // gives Name, Id, Extra.
  EXPECT_EQ(FieldShape("Claim"),
            (std::vector<std::string>{"Name:1:20", "Id:" + std::to_string(field_type::kInteger),
                                      "Extra:" + std::to_string(field_type::kInteger)}));
}

TEST_F(DdlBuilderTableTest, AlterWithoutChangesLeavesTheTableAlone) {
  (void)Run("CREATE TABLE Claim (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
  AppendRows("Claim", {{"1", "a"}});
  const std::string dat = FileBytes("Claim.dat");
  const std::string idx = FileBytes("Claim.idx");
  struct TCase {
    const char* Sql;
    bool Changes;
  };
  // A change is judged against the table as it stands: VARCHAR(20) repeats Name's definition,
  // VARCHAR(21) does not. Moving Id counts even though its type stays the same.
  const TCase cases[] = {
      {"ALTER TABLE Claim", false},
      {"ALTER TABLE Claim REDEFINE Name", false},
      {"ALTER TABLE Claim REDEFINE Name VARCHAR(20)", false},
      {"ALTER TABLE Claim DROP IF EXISTS Nope", false},
      {"ALTER TABLE Claim ADD IF NOT EXISTS Name INTEGER", false},
      {"ALTER TABLE Claim REDEFINE Name VARCHAR(21)", true},
      {"ALTER TABLE Claim DESCRIPTION 'claims'", true},
      {"ALTER TABLE Claim USER MINOR VERSION 3", true},
      {"ALTER TABLE Claim REDEFINE Id AT 2", true},
      {"ALTER TABLE Claim LAST AUTOINC 5", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(c.Sql);
    TDdlExecutor executor(*directory_, DdlStatementOf(*statement.Query()));
    executor.Prepare();
    // A statement without changes still yields a prepared result, with HasChanges false. The
    // assertion stops the test before an empty optional is read.
    ASSERT_TRUE(executor.PreparedAlter().has_value());
    EXPECT_EQ(executor.PreparedAlter()->HasChanges, c.Changes);
    executor.CheckInvariants();
  }
  (void)Run("ALTER TABLE Claim");
  // The cases above were only prepared, so these comparisons cover them too, along with the bare
  // ALTER that really ran.
  EXPECT_EQ(FileBytes("Claim.dat"), dat);
  EXPECT_EQ(FileBytes("Claim.idx"), idx);
}

}  // namespace
}  // namespace korvel::testing
