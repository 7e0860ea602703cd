// Every statement kind, clause and option parses into the model it must
// give: each text's model, dumped as one line (model_dump.cpp), is compared
// with the line written here.

#include <string>
#include <vector>

#include "sql/tests/sql_test_support.h"
#include "sql/tests/statement_cases.h"

namespace korvel::testing {
namespace {

class StatementModelTest : public ::testing::Test, protected SqlFixture {};

TEST_F(StatementModelTest, EveryStatementGivesItsModel) {
  for (const ModelCase& c : ModelCases()) {
    EXPECT_EQ(Model(c.Text), c.Model) << c.Text;
  }
}

TEST_F(StatementModelTest, KindAndStatementTextOfEveryCase) {
  // The kind the handle reports is the root's; the statement text runs from
  // the first keyword to the last token read (a ";" and what follows it are
  // not part of it).
  for (const ModelCase& c : ModelCases()) {
    ASSERT_FALSE(Prepare(c.Text)) << c.Text;
    const TDataQuery& root = *statement_->Query();
    EXPECT_EQ(statement_->Kind(), root.kind) << c.Text;
    EXPECT_EQ(std::string(c.Model).rfind(std::string(StatementKindName(root.kind)), 0), 0u)
        << c.Text;
    const std::string text = c.Text;
    const std::string& statementText = root.statementText;
    EXPECT_FALSE(statementText.empty()) << c.Text;
    EXPECT_NE(text.find(statementText), std::string::npos) << c.Text << " / " << statementText;
    EXPECT_NE(statementText.back(), ';') << c.Text;
  }
}

TEST_F(StatementModelTest, NestedBlocksKeepTheirOwnTextAndTheOuterOneItsWhole) {
  const std::string text =
      "INSERT INTO t (a) SELECT b FROM u WHERE b IN (SELECT c FROM v WHERE c IN (SELECT d FROM w)) "
      "UNION SELECT e FROM x COMMIT FLUSH; rest";
  ASSERT_FALSE(Prepare(text));
  const TDataQuery& root = *statement_->Query();
  EXPECT_EQ(root.statementText, text.substr(0, text.find(';')));
  const TDataQuery& source = *root.subQueries.at(0);
  EXPECT_EQ(source.role, QueryRole::kInsertSource);
  EXPECT_EQ(source.statementText,
            "SELECT b FROM u WHERE b IN (SELECT c FROM v WHERE c IN (SELECT d FROM w)) UNION "
            "SELECT e FROM x");
  const TDataQuery& in = *source.subQueries.at(0);
  EXPECT_EQ(in.statementText, "SELECT c FROM v WHERE c IN (SELECT d FROM w)");
  EXPECT_EQ(in.subQueries.at(0)->statementText, "SELECT d FROM w");
  EXPECT_EQ(source.setOperationBlocks.at(0)->statementText, "SELECT e FROM x");
  EXPECT_EQ(in.NestingDepth(), 2);
  EXPECT_EQ(in.parent, &source);
  EXPECT_TRUE(root.commitFlush);
}

}  // namespace
}  // namespace korvel::testing
