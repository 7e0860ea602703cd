// The expression parser on any text: the first byte chooses the permission
// flags (and whether a statement block takes "?" and nested SELECTs), the
// rest is the text. Every text must give a tree that passes the tree check,
// or an engine error; nothing else may leave the parser, and no error may
// leave anything allocated or the parser's current query changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/expression_parser.h"
#include "expressions/tree_check.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace {

using namespace korvel;

// A statement block that reads "SELECT expression {, expression}" with the
// same parser, so nested queries recurse through the grammar.
class TFuzzBlock : public TParserQueryBlock {
 public:
  void AddParameter(TExpToken& /*node*/) override { ++parameters_; }
  TParserQueryBlock& CreateSubQuery(TSafeObject* /*owner*/) override {
    subQueries_.push_back(std::make_unique<TFuzzBlock>());
    return *subQueries_.back();
  }
  void ParseStatement(TExpressionParser& parser, TParserQueryBlock* /*enclosing*/) override {
    parser.MarkStatementStart();
    parser.ExpectKeyword("SELECT");
    parser.NextToken();
    do {
      columns_.push_back(parser.ParseOrExpression(pfAggregates | pfStar | pfPredicates |
                                                  pfParameters | pfSubQueries | pfQualified));
    } while (parser.AcceptToken(','));
    text_ = parser.GetStatementText();
  }
  std::string StatementText() const override { return text_; }

 private:
  int parameters_ = 0;
  std::vector<std::unique_ptr<TFuzzBlock>> subQueries_;
  std::vector<TExpTokenPtr> columns_;
  std::string text_;
};

void LoadFunctions() {
  static const bool loaded = [] {
    TDataEngine& engine = GetDataEngine();
    engine.SetLoadFunctionsHandler([](TCustomFunctionTable& table) {
      table.Add({.Name = "F0", .ResultType = 7, .ResultSubType = 0, .Params = {}});
      table.Add({.Name = "F2", .ResultType = 1, .ResultSubType = 0, .Params = {{1, 0}, {6, 0}}});
    });
    engine.LoadCustomFunctions();
    return true;
  }();
  (void)loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  LoadFunctions();
  const std::uint8_t flags = data[0] & 0x3F;
  const bool withBlock = (data[0] & 0x40) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  TExpressionParser parser(nullptr);
  TFuzzBlock block;
  TParserQueryBlock* const query = withBlock ? &block : nullptr;
  parser.SetCurrentQuery(query);
  try {
    parser.SetText(text);
    parser.NextToken();
    TExpTokenPtr tree = parser.ParseOrExpression(flags);
    if (!tree) std::abort();
    const std::string fault = CheckExpressionTree(tree.get());
    if (!fault.empty()) std::abort();
    // The tree tools must cope with whatever the parser built.
    TExpTokenPtr copy = CopyExpression(tree.get());
    if (!SameExpression(tree.get(), copy.get())) std::abort();
    (void)ExpressionToSql(tree.get());
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_INVALIDFILTER) std::abort();
  }
  if (parser.CurrentQuery() != query) std::abort();
  parser.CheckInvariants();
  return 0;
}
