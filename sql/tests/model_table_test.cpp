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

}  // namespace
}  // namespace korvel::testing
