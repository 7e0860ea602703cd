// The grammar: texts to tree shapes, parse errors with their exact texts and
// positions, the nesting and depth limits, and the query-block seam.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "expressions/constant_list.h"
#include "expressions/expression_parser.h"
#include "expressions/tree_check.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

// kind.code<text>:type, "~" when NULL, "=name" / "=qualifier|name" for
// columns, then the left, right and argument subtrees in parentheses.
std::string Shape(const TExpToken* node) {
  // A null argument slot prints as "nil", so a gap between arguments still shows in the shape. A
  // null left or right child is left out below instead, because leaves and unary nodes normally
  // lack one.
  if (node == nullptr) return "nil";
  // A packed IN list shows as the item nodes it stands for.
  if (node->List) return Shape(ExpandConstantLists(node).get());
  // Kind, code and type print as bare numbers, so renumbering one of those enums fails the
  // expected strings. Text prints as written, with its case, quotes and inner blanks. For "a = 1"
  // the result is 2.3<=>:4(5.0<a>:0,6.0<1>:6): the operator node first, then the column of type 0
  // and the constant of type 6. DataSize, SubType and the source position are not printed, so
  // tests that care about them read the node directly.
  std::string out = std::to_string(node->Kind) + "." + std::to_string(node->Code) + "<" +
                    node->Text + ">:" + std::to_string(node->DataType);
  if (node->IsNull) out += "~";
  // The resolved name prints just where it differs from the written text. A plain "a" therefore
  // stays 5.0<a>:0, which also asserts that ColumnName equals the text, while [LEFT] gains "=LEFT"
  // and [Orders.DAT].Name gains "=Orders|Name".
  if (node->Kind == nkColumnName && node->Text != node->ColumnName) {
    out += "=";
    if (!node->TableQualifier.empty()) out += node->TableQualifier + "|";
    out += node->ColumnName;
  }
  // Operands and arguments go into one list, so a shape doesn't tell whether a child hangs on
  // Left, Right or an argument slot. Where the slot matters, a test has to go through Left(),
  // Right() or GetArgument(), as the parameter tests do.
  std::vector<const TExpToken*> children;
  if (node->Left() != nullptr) children.push_back(node->Left());
  if (node->Right() != nullptr) children.push_back(node->Right());
  for (int i = 0; i < node->ArgumentCount(); ++i) children.push_back(node->GetArgument(i));
  if (!children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0) out += ",";
      out += Shape(children[i]);
    }
    out += ")";
  }
  return out;
}

// A test engine with one custom function, installed as the global engine.
class ParserTest : public ::testing::Test {
 protected:
  // The handler is registered before LoadCustomFunctions so that the table can be filled from it.
  // The three functions cover one, two and no parameters, and their result types show up in the
  // shapes as 6 for Triple, 1 for Joined and 7 for Nothing. The engine becomes global last, once
  // its functions are in place.
  void SetUp() override {
    engine_.SetLoadFunctionsHandler([](TCustomFunctionTable& table) {
      table.Add({.Name = "Triple", .ResultType = dtInteger, .ResultSubType = 0,
                 .Params = {{dtInteger, 0}}});
      table.Add({.Name = "Joined", .ResultType = dtString, .ResultSubType = 0,
                 .Params = {{dtString, 0}, {dtString, 0}}});
      table.Add({.Name = "Nothing", .ResultType = dtFloat, .ResultSubType = sbtMoney, .Params = {}});
    });
    engine_.LoadCustomFunctions();
    saved_ = SetGlobalDataEngine(&engine_);
  }
  // engine_ dies with the fixture, so the global pointer must go back to the previous engine
  // first; otherwise it would dangle for whatever runs next in the same process.
  void TearDown() override { SetGlobalDataEngine(saved_); }

  TDataEngine engine_;
  // The engine that was global before SetUp, possibly null. It is borrowed and handed back, not
  // deleted here.
  TDataEngine* saved_ = nullptr;
};

// The result of one parse that did not throw. An empty rest means the expression used up the whole
// text; anything else is the token at which the grammar stopped and left the decision to its
// caller.
struct TParsed {
  TExpTokenPtr tree;
  std::string rest;  // the first token past the expression, as written
};

// NextToken must run between SetText and the parse, because the grammar starts from a token that
// is already current. The raw token text is read straight afterwards, while the parser still
// stands on the first token it did not take. When the parse throws, the invariant check here is
// skipped, which is why the error tests call CheckInvariants themselves.
TParsed Parse(TExpressionParser& parser, std::string_view text, std::uint8_t flags) {
  parser.SetText(text);
  parser.NextToken();
  TParsed parsed;
  parsed.tree = parser.ParseOrExpression(flags);
  parsed.rest = parser.GetRawTokenText();
  parser.CheckInvariants();
  return parsed;
}

// Despite the name, parameters and subqueries are not among these flags: "x = ?" is still refused
// under kAll. Compared with pfFilter it lets through aggregates, "*" and qualified names, as
// COUNT(*), o.* and o.[Name] show.
constexpr std::uint8_t kAll = pfAggregates | pfStar | pfPredicates | pfQualified;

// One text, the permissions it is parsed under, the expected Shape string and the expected
// leftover token.
struct TShapeCase {
  const char* text;
  std::uint8_t flags;
  const char* shape;
  const char* rest;
};

// Some rules the table pins down: an integer literal takes type 6 up to 2147483647, type 18 up to
// 9223372036854775807 and type 7 beyond. The sign is a separate node, so -2147483648 holds the
// literal 2147483648 and is of type 18. LTRIM, RTRIM and ALLTRIM receive a blank as first
// argument, which gives RTRIM(x) the same code and layout as TRIM(TRAILING ... FROM x). Word and
// comma separators produce the same tree, as with the two SUBSTRING forms.
TEST_F(ParserTest, TextsGiveTreeShapes) {
  // CASE always has two arguments here, a WHEN node with the conditions and a THEN node with the
  // results. CASE x WHEN 1 turns into the condition x = 1, and a missing ELSE adds a NULL
  // constant, so the results outnumber the conditions by one. The IF case runs with flags 0 and
  // still accepts LIKE: the condition of IF permits predicates even where the surrounding
  // expression does not, while a bare "a LIKE" with flags 0 is an error.
  const std::vector<TShapeCase> cases = {
      // OR over AND.
      {"a = 1 OR b = 2 AND c = 3", pfFilter,
       "2.11<OR>:4(2.3<=>:4(5.0<a>:0,6.0<1>:6),2.10<AND>:4(2.3<=>:4(5.0<b>:0,6.0<2>:6),"
       "2.3<=>:4(5.0<c>:0,6.0<3>:6)))",
       ""},
      {"a OR b OR c", pfFilter, "2.11<OR>:4(2.11<OR>:4(5.0<a>:0,5.0<b>:0),5.0<c>:0)", ""},
      // One comparison per predicate level: the caller sees the second "<".
      {"1 < 2 < 3", pfFilter, "2.6<<>:4(6.0<1>:6,6.0<2>:6)", "<"},
      {"2147483647", pfFilter, "6.0<2147483647>:6", ""},
      {"2147483648", pfFilter, "6.0<2147483648>:18", ""},
      {"9223372036854775807", pfFilter, "6.0<9223372036854775807>:18", ""},
      {"9223372036854775808", pfFilter, "6.0<9223372036854775808>:7", ""},
      {"-2147483648", pfFilter, "1.15<-2147483648>:18(6.0<2147483648>:18)", ""},
      {"+ 5", pfFilter, "1.16<+5>:6(6.0<5>:6)", ""},
      {"1.5", pfFilter, "6.0<1.5>:7", ""},
      {"12E+3", pfFilter, "6.0<12E+3>:7", ""},
      {"x IS NULL", pfFilter, "2.3<IS NULL>:4(5.0<x>:0,6.0<>:0~)", ""},
      {"x = NULL", pfFilter, "2.3<=>:4(5.0<x>:0,6.0<NULL>:0~)", ""},
      {"x is  not null", pfFilter, "2.4<is  not null>:4(5.0<x>:0,6.0<>:0~)", ""},
      {"''", pfFilter, "6.0<''>:1~", ""},
      {"'it''s'", pfFilter, "6.0<'it''s'>:1", ""},
      {"#65", pfFilter, "6.0<#65>:1", ""},
      {"TRUE AND false", pfFilter, "2.10<AND>:4(6.0<TRUE>:4,6.0<false>:4)", ""},
      {"CASE x WHEN 1 THEN 'a' END", pfFilter,
       "8.106<CASE>:0(8.107<WHEN>:0(2.3<=>:4(5.0<x>:0,6.0<1>:6)),"
       "8.108<THEN>:0(6.0<'a'>:1,6.0<NULL>:0~))",
       ""},
      {"CASE WHEN a > 1 THEN 2 WHEN b THEN 3 ELSE 4 END", pfFilter,
       "8.106<CASE>:0(8.107<WHEN>:0(2.5<>>:4(5.0<a>:0,6.0<1>:6),5.0<b>:0),"
       "8.108<THEN>:0(6.0<2>:6,6.0<3>:6,6.0<4>:6))",
       ""},
      {"[LEFT]", pfFilter, "5.0<[LEFT]>:0=LEFT", ""},
      {"\" spaced name \"", pfFilter, "5.0<\" spaced name \">:0=spaced name", ""},
      {"LTRIM(x)", pfFilter, "8.42<LTRIM>:1(6.0< >:1,5.0<x>:0)", ""},
      {"RTRIM(x)", pfFilter, "8.43<RTRIM>:1(6.0< >:1,5.0<x>:0)", ""},
      {"ALLTRIM(x)", pfFilter, "8.44<ALLTRIM>:1(6.0< >:1,5.0<x>:0)", ""},
      {"TRIM(TRAILING '.' FROM x)", pfFilter, "8.43<TRIM>:1(6.0<'.'>:1,5.0<x>:0)", ""},
      {"TRIM(both ' ', x)", pfFilter, "8.44<TRIM>:1(6.0<' '>:1,5.0<x>:0)", ""},
      {"SUBSTRING(x FROM 2 FOR 3)", pfFilter,
       "8.38<SUBSTRING>:1(5.0<x>:0,6.0<2>:6,6.0<3>:6)", ""},
      {"SUBSTRING(x, 2, 3)", pfFilter, "8.38<SUBSTRING>:1(5.0<x>:0,6.0<2>:6,6.0<3>:6)", ""},
      {"SUBSTRING(x FROM 2)", pfFilter, "8.38<SUBSTRING>:1(5.0<x>:0,6.0<2>:6)", ""},
      // A qualifier loses the data-file extension.
      {"[Orders.DAT].Name", kAll, "5.0<[Orders.DAT].Name>:0=Orders|Name", ""},
      {"o.[Name]", kAll, "5.0<o.[Name]>:0=o|Name", ""},
      {"o.*", kAll, "5.0<o.*>:0=o|*", ""},
      {"Triple(a + 1)", pfFilter, "8.98<Triple>:6(2.17<+>:0(5.0<a>:0,6.0<1>:6))", ""},
      {"joined('a', b)", pfFilter, "8.98<joined>:1(6.0<'a'>:1,5.0<b>:0)", ""},
      {"Nothing()", pfFilter, "8.98<Nothing>:7", ""},
      {"a NOT LIKE 'x%' ESCAPE '!'", pfFilter,
       "4.35<NOT LIKE>:4(5.0<a>:0,6.0<'x%'>:1,6.0<'!'>:1)", ""},
      {"a LIKE b || 'c'", pfFilter,
       "4.28<LIKE>:4(5.0<a>:0,2.17<||>:0(5.0<b>:0,6.0<'c'>:1))", ""},
      {"a IN (1, 2)", pfFilter, "4.29<IN>:4(5.0<a>:0,6.0<1>:6,6.0<2>:6)", ""},
      {"a not in (1)", pfFilter, "4.36<not in>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"a BETWEEN 1 AND 5", pfFilter, "4.33<BETWEEN>:4(5.0<a>:0,6.0<1>:6,6.0<5>:6)", ""},
      {"a NOT BETWEEN 1 AND 5 AND b", pfFilter,
       "2.10<AND>:4(4.34<NOT BETWEEN>:4(5.0<a>:0,6.0<1>:6,6.0<5>:6),5.0<b>:0)", ""},
      {"a <> 1", pfFilter, "2.4<<>>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"a >< 1", pfFilter, "2.4<><>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"a >= 1", pfFilter, "2.7<>=>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"a <= 1", pfFilter, "2.8<<=>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"a > 1", pfFilter, "2.5<>>:4(5.0<a>:0,6.0<1>:6)", ""},
      {"NOT a = 1", pfFilter, "1.9<NOT>:4(2.3<=>:4(5.0<a>:0,6.0<1>:6))", ""},
      // NOT is not repeated: the second one reads as a name.
      {"NOT NOT x", pfFilter, "1.9<NOT>:4(5.0<NOT>:0)", "x"},
      {"1 + 2 * 3 - 4 / 5", pfFilter,
       "2.18<->:6(2.17<+>:6(6.0<1>:6,2.19<*>:6(6.0<2>:6,6.0<3>:6)),"
       "2.20</>:6(6.0<4>:6,6.0<5>:6))",
       ""},
      {"7 mod (2 + 1)", pfFilter, "2.72<mod>:6(6.0<7>:6,2.17<+>:6(6.0<2>:6,6.0<1>:6))", ""},
      {"COUNT(*) + SUM(a)", kAll,
       "2.17<+>:0(8.23<COUNT>:0(5.0<*>:0),8.21<SUM>:0(5.0<a>:0))", ""},
      {"*", kAll, "5.0<*>:0", ""},
      {"UPPER(a) = ucase(b)", pfFilter, "2.3<=>:4(8.31<UPPER>:1(5.0<a>:0),8.31<ucase>:1(5.0<b>:0))",
       ""},
      {"LEFT(Name, 3) = 'Ab'", pfFilter,
       "2.3<=>:4(8.46<LEFT>:1(5.0<Name>:0,6.0<3>:6),6.0<'Ab'>:1)", ""},
      {"REPEAT(a FOR 2)", pfFilter, "8.48<REPEAT>:1(5.0<a>:0,6.0<2>:6)", ""},
      {"CONCAT(a WITH b)", pfFilter, "8.49<CONCAT>:1(5.0<a>:0,5.0<b>:0)", ""},
      {"REPLACE('a' WITH 'b' IN c)", pfFilter,
       "8.39<REPLACE>:1(6.0<'a'>:1,6.0<'b'>:1,5.0<c>:0)", ""},
      {"POSITION('a', c)", pfFilter, "8.40<POSITION>:6(6.0<'a'>:1,5.0<c>:0)", ""},
      {"OCCURS('a' IN c)", pfFilter, "8.41<OCCURS>:6(6.0<'a'>:1,5.0<c>:0)", ""},
      {"LENGTH(c)", pfFilter, "8.45<LENGTH>:6(5.0<c>:0)", ""},
      {"CAST(a AS VARCHAR(10))", pfFilter, "8.50<CAST>:1(5.0<a>:0,6.0<10>:6)", ""},
      {"CAST(a, DECIMAL(10, 2))", pfFilter, "8.50<CAST>:8(5.0<a>:0,6.0<10>:6,6.0<2>:6)", ""},
      {"CAST(a AS INTEGER IDENTITY)", pfFilter, "8.50<CAST>:6(5.0<a>:0)", ""},
      {"EXTRACT(DAYOFWEEK FROM d)", pfFilter, "8.55<EXTRACT>:6(5.0<d>:0)", ""},
      {"MSECSFROMMSECS(d)", pfFilter, "8.66<MSECSFROMMSECS>:6(5.0<d>:0)", ""},
      {"ROUND(a TO 2) + TRUNC(b) + ROUND(c, 1)", pfFilter,
       "2.17<+>:0(2.17<+>:0(8.71<ROUND>:0(5.0<a>:0,6.0<2>:6),8.93<TRUNC>:0(5.0<b>:0)),"
       "8.71<ROUND>:0(5.0<c>:0,6.0<1>:6))",
       ""},
      {"MOD(7, 2)", pfFilter, "8.72<MOD>:0(6.0<7>:6,6.0<2>:6)", ""},
      {"ATAN2(1, 2)", pfFilter, "8.76<ATAN2>:7(6.0<1>:6,6.0<2>:6)", ""},
      {"POWER(2 TO 3)", pfFilter, "8.86<POWER>:7(6.0<2>:6,6.0<3>:6)", ""},
      {"CEIL(a)", pfFilter, "8.77<CEIL>:18(5.0<a>:0)", ""},
      {"PI + PI()", pfFilter, "2.17<+>:7(8.85<PI>:7,8.85<PI>:7)", ""},
      {"RAND", pfFilter, "8.88<RAND>:7", ""},
      {"RAND()", pfFilter, "8.88<RAND>:7", ""},
      {"RAND(RANGE 10)", pfFilter, "8.88<RAND>:7(6.0<10>:6)", ""},
      {"RAND(10)", pfFilter, "8.88<RAND>:7(6.0<10>:6)", ""},
      {"CURRENT_DATE", pfFilter, "8.99<CURRENT_DATE>:2", ""},
      {"CURRENT_GUID()", pfFilter, "8.102<CURRENT_GUID>:1", ""},
      {"IF(a LIKE 'x' THEN 1 ELSE 2)", 0,
       "8.67<IF>:0(4.28<LIKE>:4(5.0<a>:0,6.0<'x'>:1),6.0<1>:6,6.0<2>:6)", ""},
      {"IFNULL(a, 1, 2)", pfFilter, "8.69<IFNULL>:0(5.0<a>:0,6.0<1>:6,6.0<2>:6)", ""},
      {"NULLIF(a, b = 1)", pfFilter,
       "8.105<NULLIF>:0(5.0<a>:0,2.3<=>:4(5.0<b>:0,6.0<1>:6))", ""},
      {"COALESCE(a, b, 3)", pfFilter, "8.68<COALESCE>:0(5.0<a>:0,5.0<b>:0,6.0<3>:6)", ""},
      {"TEXTSEARCH('w' IN Notes)", pfFilter, "8.94<TEXTSEARCH>:4(6.0<'w'>:1,5.0<Notes>:0)", ""},
      {"TEXTOCCURS('w', Notes)", pfFilter, "8.95<TEXTOCCURS>:12(6.0<'w'>:1,5.0<Notes>:0)", ""},
      {"LASTAUTOINC('Orders')", pfFilter, "8.96<LASTAUTOINC>:6(6.0<'Orders'>:1)", ""},
      // ".5" is a number, so t stands alone.
      {"t.5", kAll, "5.0<t>:0", ".5"},
      {"a = 1 )", pfFilter, "2.3<=>:4(5.0<a>:0,6.0<1>:6)", ")"},
  };
  // One parser serves the whole table, so state left over from one text would disturb the next
  // case and be noticed.
  TExpressionParser parser(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The catch sits inside the loop so that an unexpected parse error is reported with its
    // message under the traced text, and the remaining cases still run.
    try {
      const auto parsed = Parse(parser, c.text, c.flags);
      EXPECT_EQ(Shape(parsed.tree.get()), c.shape);
      EXPECT_EQ(parsed.rest, c.rest);
      // An empty string means that the tree check found nothing to object to. It adds to the shape
      // comparison, which does not look at all the fields of a node.
      EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
    } catch (const EKORVELEngineError& e) {
      ADD_FAILURE() << e.ErrorMessage();
    }
  }
}

// Covers what Shape leaves out: value bytes, sizes, subtypes and positions. Lines and columns
// count from 1, and the column restarts after a line break. In "  AND y = 2147483648" on the
// second line, AND starts at column 3 and the number at column 11.
TEST_F(ParserTest, NodesCarryValuesSizesAndPositions) {
  TExpressionParser parser(nullptr);
  auto parsed = Parse(parser, "x = 'ab'\n  AND y = 2147483648", pfFilter);
  const TExpToken* text = parsed.tree->Left()->Right();
  // A string constant is stored with its closing zero byte and the size includes it: two
  // characters give 3. The comparison below covers all three bytes, so the terminator is checked
  // too.
  EXPECT_EQ(text->DataSize(), 3);
  EXPECT_EQ(std::memcmp(text->Value(), "ab\0", 3), 0);
  const TExpToken* andNode = parsed.tree.get();
  EXPECT_EQ(andNode->Line, 2);
  EXPECT_EQ(andNode->Column, 3);
  const TExpToken* large = andNode->Right()->Right();
  EXPECT_EQ(large->DataSize(), 8);
  EXPECT_EQ(LoadNative<std::int64_t>(large->Value()), 2147483648LL);
  EXPECT_EQ(large->Line, 2);
  EXPECT_EQ(large->Column, 11);

  parsed = Parse(parser, "#0 + #255 + TRUE + 1.5", pfFilter);
  // Addition groups to the left, so the text is ((#0 + #255) + TRUE) + 1.5 and three steps to the
  // left reach #0.
  const TExpToken* first = parsed.tree->Left()->Left()->Left();
  // #0 is one character whose value is zero, followed by the terminator, hence size 2. The length
  // has to come from DataSize, because a search for the first zero byte would find an empty
  // string.
  EXPECT_EQ(first->DataSize(), 2);
  EXPECT_EQ(first->Value()[0], 0);
  const TExpToken* second = parsed.tree->Left()->Left()->Right();
  // 255 is the highest character code accepted, and the byte has to read back as 255 and not as
  // -1. The error table refuses #300.
  EXPECT_EQ(second->Value()[0], 255);
  const TExpToken* boolean = parsed.tree->Left()->Right();
  EXPECT_EQ(boolean->DataSize(), 2);
  // TRUE is held as a 16-bit 1, which is why the size above is 2 and not 1.
  EXPECT_EQ(LoadNative<std::int16_t>(boolean->Value()), 1);
  EXPECT_EQ(LoadNative<double>(parsed.tree->Right()->Value()), 1.5);

  // Result sizes from the function table and the custom function's type.
  parsed = Parse(parser, "CURRENT_GUID", pfFilter);
  EXPECT_EQ(parsed.tree->DataSize(), 39);
  parsed = Parse(parser, "Joined('a', 'b')", pfFilter);
  // The size follows from the declared result type of the function, not from its arguments, which
  // are one character each.
  EXPECT_EQ(parsed.tree->DataSize(), 513);
  parsed = Parse(parser, "Nothing()", pfFilter);
  EXPECT_EQ(parsed.tree->SubType, sbtMoney);
  EXPECT_EQ(parsed.tree->DataSize(), 8);
  parsed = Parse(parser, "CAST(a AS CHAR(5))", pfFilter);
  EXPECT_EQ(parsed.tree->SubType, sbtFixedChar);
  parsed = Parse(parser, "CAST(a AS INT IDENTITY)", pfFilter);
  // The shape table shows type 6 for a cast to INTEGER IDENTITY, the same as for a plain integer,
  // so the subtype is the one thing that keeps IDENTITY apart.
  EXPECT_EQ(parsed.tree->SubType, sbtAutoInc);
  parsed = Parse(parser, "CAST(a AS LONGVARCHAR)", pfFilter);
  EXPECT_EQ(parsed.tree->DataType, dtBlob);
  EXPECT_EQ(parsed.tree->SubType, sbtMemo);
}

// The expected types and subtypes are plain numbers, which ties the test to the enum values. The
// argument count is one more than the numbers written in the text, matching a CAST node, where the
// operand comes before them: VARCHAR(20) gives 2 and NUMERIC(5,2) gives 3. A type without
// parentheses leaves the count at 0.
TEST_F(ParserTest, ParseDataTypeReadsEveryNameAndIsQuietWhenAsked) {
  struct TTypeCase {
    const char* text;
    int type;
    int subtype;
    int arguments;
  };
  const std::vector<TTypeCase> cases = {
      {"SMALLINT", 5, 0, 0},          {"word", 12, 0, 0},         {"INTEGER", 6, 0, 0},
      {"INT IDENTITY", 6, 29, 0},     {"LARGEINT", 18, 0, 0},     {"AUTOINC", 6, 29, 0},
      {"DECIMAL", 8, 0, 0},           {"NUMERIC(5,2)", 8, 0, 3},  {"FLOAT(8, 2)", 7, 0, 3},
      {"MONEY", 7, 21, 0},            {"CHARACTER(3)", 1, 31, 2}, {"CHAR(3)", 1, 31, 2},
      {"VARCHAR(20)", 1, 0, 2},       {"WIDECHAR(2)", 1, 32, 2},  {"GUID", 1, 50, 0},
      {"BYTES(4)", 9, 0, 2},          {"BINARY(4)", 9, 0, 2},     {"VARBYTES(4)", 15, 0, 2},
      {"VARBINARY(4)", 15, 0, 2},     {"DATE", 2, 0, 0},          {"TIME", 10, 0, 0},
      {"TIMESTAMP", 11, 0, 0},        {"BOOLEAN", 4, 0, 0},       {"BOOL", 4, 0, 0},
      {"BIT", 4, 0, 0},               {"BLOB", 3, 0, 0},          {"LONGVARBINARY", 3, 0, 0},
      {"LONGVARCHAR", 3, 22, 0},      {"MEMO", 3, 22, 0},         {"GRAPHIC", 3, 26, 0},
  };
  TExpressionParser parser(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    parser.SetText(c.text);
    parser.NextToken();
    // A fresh node for each case, so that no type, subtype or argument of the previous name can
    // carry over.
    TExpToken node;
    EXPECT_TRUE(parser.ParseDataType(node, 0, false));
    EXPECT_EQ(node.DataType, c.type);
    EXPECT_EQ(node.SubType, c.subtype);
    EXPECT_EQ(node.ArgumentCount(), c.arguments);
    // The type name, its numbers and a trailing IDENTITY must all be consumed, leaving the parser
    // at the end of the text.
    EXPECT_TRUE(parser.IsTokenKind(tkEnd));
  }
  parser.SetText("STRING(5)");
  parser.NextToken();
  TExpToken node;
  // With the last parameter true, an unknown type name is answered with false instead of an error.
  // The two checks below make sure that this attempt has no side effects: STRING is still the
  // current token and the node keeps type 0, so a caller can go on and try something else.
  EXPECT_FALSE(parser.ParseDataType(node, 0, true));
  EXPECT_TRUE(parser.IsKeyword("STRING"));
  EXPECT_EQ(node.DataType, 0);
  // Brackets make a plain name of the word, so [INTEGER] is no type even though INTEGER is one.
  parser.SetText("[INTEGER]");
  parser.NextToken();
  EXPECT_FALSE(parser.ParseDataType(node, 0, true));
  // The same token is tried again without a new SetText, which works because the quiet attempt
  // consumed nothing. This time the last parameter is false, so the refusal has to come as an
  // error that quotes the token with its brackets.
  try {
    (void)parser.ParseDataType(node, 0, false);
    ADD_FAILURE();
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(),
              "Expected SQL data type but instead found [INTEGER] in filter expression");
  }
}

// A text that must fail, with the complete message and the position, both counted from 1, that the
// error has to report.
struct TErrorCase {
  const char* text;
  std::uint8_t flags;
  const char* message;
  int line;
  int column;
};

void ExpectErrors(TExpressionParser& parser, const std::vector<TErrorCase>& cases,
                  ErrorCode code) {
  // The parser is shared by all the cases, so each text also tests that the parser recovers from
  // the error before it. A text that parses by mistake is reported with its shape, which shows how
  // the grammar read it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const auto parsed = Parse(parser, c.text, c.flags);
      ADD_FAILURE() << "parsed as " << Shape(parsed.tree.get());
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), code);
      EXPECT_EQ(e.ErrorMessage(), c.message);
      EXPECT_EQ(e.ErrorLine(), c.line);
      EXPECT_EQ(e.ErrorColumn(), c.column);
    }
    // Parse has left through the exception before reaching its own check, so the state after an
    // error is verified here.
    parser.CheckInvariants();
  }
}

// Messages are compared in full, including the two blanks in "found  in". As a rule "Missing X" is
// raised when the text ends too early and "Expected X but instead found Y" when another token
// stands in the place. An unclosed string literal is an exception: it reads "Expected '" and
// points at the opening quote.
TEST_F(ParserTest, FilterErrorsGiveExactTextAndPosition) {
  // At the end of the text the column is one past the last character: "a = " has four characters
  // and reports 5. A carriage return with line feed counts as one line break and a tab as one
  // column, so in the second line "\tb LIKE" the b is at 2, LIKE at 4 and the end at 8.
  const std::vector<TErrorCase> cases = {
      {"LEFT(Name, 3 = 4)", pfFilter, "Expected ) but instead found = in filter expression", 1,
       14},
      {"COUNT(x)", pfFilter, "Invalid expression COUNT found  in filter expression", 1, 1},
      {"x = ?", pfFilter, "Invalid expression ? found  in filter expression", 1, 5},
      {"Name = 'abcd", pfFilter, "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"LEFT = 1", pfFilter, "Expected ( but instead found = in filter expression", 1, 6},
      {"a = ", pfFilter, "Missing expression in filter expression", 1, 5},
      {"x IS 5", pfFilter, "Expected NULL or NOT but instead found 5 in filter expression", 1, 6},
      {"x IS NOT 5", pfFilter, "Expected NULL but instead found 5 in filter expression", 1, 10},
      {"x BETWEEN 1 OR 2", pfFilter, "Expected AND but instead found OR in filter expression", 1,
       13},
      {"TRIM(x)", pfFilter,
       "Expected LEADING, TRAILING, or BOTH but instead found x in filter expression", 1, 6},
      {"a | b", pfFilter, "Expected | but instead found b in filter expression", 1, 5},
      {"a |", pfFilter, "Missing | in filter expression", 1, 4},
      {"#300", pfFilter, "Expected character constant but instead found #300 in filter expression",
       1, 1},
      {"#", pfFilter, "Expected character constant but instead found # in filter expression", 1,
       1},
      {"1.2.3", pfFilter, "Expected numeric expression but instead found 1.2.3 in filter expression",
       1, 1},
      {"1e999", pfFilter, "Expected numeric expression but instead found 1e999 in filter expression",
       1, 1},
      {"a = 1 AND\n  (b = 2", pfFilter, "Missing ) in filter expression", 2, 9},
      {"a = 1 AND\r\n\tb LIKE", pfFilter, "Missing expression in filter expression", 2, 8},
      {"x NOT y", pfFilter, "Expected expression but instead found y in filter expression", 1, 7},
      {"a LIKE 'x' AND b IN 1", pfFilter, "Expected ( but instead found 1 in filter expression",
       1, 21},
      {"a IN (1 2)", pfFilter, "Expected ) but instead found 2 in filter expression", 1, 9},
      {"x IN (SELECT a FROM t)", pfFilter,
       "Invalid expression SELECT found  in filter expression", 1, 7},
      {"SUBSTRING(x 2)", pfFilter, "Expected FROM or , but instead found 2 in filter expression",
       1, 13},
      {"LEFT(x 2)", pfFilter, "Expected FOR or , but instead found 2 in filter expression", 1, 8},
      {"CONCAT(x 2)", pfFilter, "Expected WITH or , but instead found 2 in filter expression", 1,
       10},
      {"REPLACE(x, y z)", pfFilter, "Expected IN or , but instead found z in filter expression",
       1, 14},
      {"CAST(x 2)", pfFilter, "Expected AS or , but instead found 2 in filter expression", 1, 8},
      {"CAST(x AS BLUB)", pfFilter,
       "Expected SQL data type but instead found BLUB in filter expression", 1, 11},
      {"CAST(x AS CHAR)", pfFilter, "Expected ( but instead found ) in filter expression", 1, 15},
      {"POWER(x 2)", pfFilter, "Expected TO or , but instead found 2 in filter expression", 1, 9},
      {"MOD(x 2)", pfFilter, "Expected , but instead found 2 in filter expression", 1, 7},
      {"IF(x 2)", pfFilter, "Expected THEN or , but instead found 2 in filter expression", 1, 6},
      {"IF(x, 1 2)", pfFilter, "Expected ELSE or , but instead found 2 in filter expression", 1,
       9},
      {"NULLIF(a b)", pfFilter, "Expected , but instead found b in filter expression", 1, 10},
      {"EXTRACT(CENTURY FROM d)", pfFilter,
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
       "but instead found CENTURY in filter expression",
       1, 9},
      {"CASE x THEN 1 END", pfFilter, "Expected WHEN but instead found THEN in filter expression",
       1, 8},
      {"CASE WHEN a 1 END", pfFilter, "Expected THEN but instead found 1 in filter expression", 1,
       13},
      {"CASE WHEN a THEN 1", pfFilter, "Missing END in filter expression", 1, 19},
      {"Triple(1, 2)", pfFilter, "Expected ) but instead found , in filter expression", 1, 9},
      {"Joined(1)", pfFilter, "Expected , but instead found ) in filter expression", 1, 9},
      {"*", pfFilter, "Invalid expression * found  in filter expression", 1, 1},
      {"t.a", pfFilter, "Invalid expression . found  in filter expression", 1, 2},
      {"t.*", pfQualified, "Invalid expression * found  in filter expression", 1, 3},
      {"t.'x'", pfQualified, "Expected identifier but instead found 'x' in filter expression", 1,
       3},
      // "*" is no operand of an operator: reported at its mark.
      {"* + 1", kAll, "Invalid expression * + found  in filter expression", 1, 1},
      {"a LIKE", 0, "Invalid expression LIKE found  in filter expression", 1, 3},
      {")", pfFilter, "Expected expression but instead found ) in filter expression", 1, 1},
      {"", pfFilter, "Missing expression in filter expression", 1, 1},
      {"a /* open", pfFilter, "Missing / in filter expression", 1, 10},
  };
  TExpressionParser parser(nullptr);
  // No error code or context words were set on this parser, so the table also fixes the defaults:
  // KORVEL_INVALIDFILTER and "filter expression".
  ExpectErrors(parser, cases, KORVEL_INVALIDFILTER);

  // A name longer than 255 characters is refused rather than cut.
  const std::string longName(256, 'n');
  parser.SetText(longName);
  parser.NextToken();
  EXPECT_THROW((void)parser.ParseOrExpression(pfFilter), EKORVELEngineError);
  parser.SetText(std::string(255, 'n'));
  parser.NextToken();
  // 255 characters is the last length that passes, and the whole name must arrive in ColumnName.
  // Together with the 256 above, this holds the limit from both sides.
  EXPECT_EQ(parser.ParseOrExpression(pfFilter)->ColumnName.size(), 255u);
}

// The grammar is the same as for filters; just the code, the words after "in" and the database
// name come from the setters. These settings must survive SetText, since they are made once and
// the texts follow. "COUNT(x) +" shows the flags at work: under kAll the aggregate is accepted and
// the error comes at the end of the text, column 11.
TEST_F(ParserTest, SqlErrorsCarryItsCodeAndContextWords) {
  TExpressionParser parser(nullptr);
  parser.SetErrorCode(KORVEL_SQLPARSE);
  parser.SetContextWords("SELECT SQL statement");
  parser.SetDatabaseName("Main");
  const std::vector<TErrorCase> cases = {
      {"a = ", kAll, "Missing expression in SELECT SQL statement", 1, 5},
      {"COUNT(x) +", kAll, "Missing expression in SELECT SQL statement", 1, 11},
      {"x = ?", kAll, "Invalid expression ? found  in SELECT SQL statement", 1, 5},
      {"LEFT(Name, 3 = 4)", kAll, "Expected ) but instead found = in SELECT SQL statement", 1,
       14},
  };
  ExpectErrors(parser, cases, KORVEL_SQLPARSE);
  try {
    (void)Parse(parser, "1 +", kAll);
  } catch (const EKORVELEngineError& e) {
    // The database name travels in a field of its own. The message texts expected above do not
    // contain it.
    EXPECT_EQ(e.ErrorDatabaseName(), "Main");
  }
}

// ---------------------------------------------------------------------------
// Limits

std::string Nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  // Repeats the opening part, writes the inner text once and then closes as often as it opened:
  // two levels of "(" around x give "((x))". With 0 levels the inner text is returned alone.
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

std::string Chain(int operators, const std::string& op) {
  // Takes the number of operators, not of operands: 2 with " OR " gives "a OR a OR a". Since such
  // chains group to the left, the tree is one level deeper than the number of operators, which the
  // depth tests rely on.
  std::string text = "a";
  for (int i = 0; i < operators; ++i) text += op + "a";
  return text;
}

// This limit is about how deep the parser calls itself, not about the depth of the tree.
// Parentheses leave no node behind, as the shape 5.0<x>:0 shows, yet they still use up levels.
TEST_F(ParserTest, NestingStopsAtTheLimitWithAnInvalidExpression) {
  TExpressionParser parser(nullptr);
  const int limit = kMaxExpressionNesting;
  // Each parenthesis and the name inside take one level.
  auto parsed = Parse(parser, Nested(limit - 1, "(", "x", ")"), pfFilter);
  EXPECT_EQ(Shape(parsed.tree.get()), "5.0<x>:0");

  // Covers several ways for the grammar to re-enter itself: parentheses, function arguments, a
  // sign, CASE and the right operand of an operator. The text with 100000 levels must be refused
  // as cleanly as the one just past the limit, without the call stack growing along with the
  // input.
  const std::vector<std::string> tooDeep = {
      Nested(limit, "(", "x", ")"),
      Nested(100000, "(", "x", ")"),
      Nested(limit, "ABS(", "x", ")"),
      Nested(limit, "-(", "1", ")"),
      Nested(limit, "CASE WHEN ", "a", " THEN 1 END"),
      Nested(limit, "a + (", "b", ")"),
  };
  for (const auto& text : tooDeep) {
    // The texts can be very long, so the trace keeps the first 30 characters, enough to tell which
    // construct is meant.
    SCOPED_TRACE(text.substr(0, 30));
    try {
      (void)Parse(parser, text, pfFilter);
      ADD_FAILURE();
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KORVEL_INVALIDFILTER);
      // Just the 19 characters of "Invalid expression " are compared, because the token named
      // after them depends on the construct in which the limit was reached.
      EXPECT_EQ(e.ErrorMessage().substr(0, 19), "Invalid expression ");
    }
    parser.CheckInvariants();
  }
  // The count starts afresh after an error.
  parsed = Parse(parser, Nested(limit - 1, "(", "y", ")"), pfFilter);
  EXPECT_EQ(Shape(parsed.tree.get()), "5.0<y>:0");
}

TEST_F(ParserTest, ATextMakesAtMostTheBoundOfNodes) {
  TExpressionParser parser(nullptr);
  // "a IN (v, v, ...)": the IN node, the column and one node per value
  // that is no literal ("(7)" is one); literals are packed and make none.
  const auto inList = [](int values, const std::string& value) {
    // The first value is written before the loop, so the loop starts at 1 and the list holds
    // exactly the requested number, for any count from 1 up.
    std::string text = "a IN (" + value;
    for (int i = 1; i < values; ++i) text += ", " + value;
    return text + ")";
  };
  // Expects the message about too many terms, built from kMaxParsedNodes so that it follows a
  // change of the limit. The exact column depends on the text, so it is enough that the error lies
  // past the first character, where the count ran out.
  const auto refused = [&](const std::string& text) {
    SCOPED_TRACE(text.substr(0, 30) + "... " + std::to_string(text.size()) + " bytes");
    try {
      (void)Parse(parser, text, pfFilter);
      ADD_FAILURE() << "parsed";
    } catch (const EKORVELEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KORVEL_INVALIDFILTER);
      EXPECT_EQ(e.ErrorMessage(), "Maximum number of expression terms (" +
                                      std::to_string(kMaxParsedNodes) +
                                      ") exceeded in filter expression");
      EXPECT_EQ(e.ErrorLine(), 1);
      EXPECT_GT(e.ErrorColumn(), 1);
    }
    parser.CheckInvariants();
  };
  // The IN node and the column come on top of the values, so kMaxParsedNodes - 10 values make
  // kMaxParsedNodes - 8 nodes and still fit. With kMaxParsedNodes values, the next case passes the
  // bound by two.
  auto parsed = Parse(parser, inList(kMaxParsedNodes - 10, "(7)"), pfFilter);
  EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
  refused(inList(kMaxParsedNodes, "(7)"));
  refused(inList(1'000'000, "(7)"));
  // Half as many values suffice here, because each (7 + 7) makes three nodes, the operator and two
  // constants: about one and a half times the bound in total.
  refused(inList(kMaxParsedNodes / 2, "(7 + 7)"));
  // Packed literals that a later item turns back into nodes count then.
  std::string unpacked = inList(kMaxParsedNodes, "7");
  // Removes the closing parenthesis so that one more item can follow. That item is a column, which
  // cannot be packed, so the literals gathered so far become nodes and exceed the bound.
  unpacked.pop_back();
  refused(unpacked + ", a)");
  // The count starts afresh with each text.
  parsed = Parse(parser, inList(kMaxParsedNodes - 10, "'x'"), pfFilter);
  EXPECT_EQ(parsed.rest, "");
  // A million literals make three nodes.
  parsed = Parse(parser, inList(1'000'000, "7"), pfFilter);
  EXPECT_EQ(parsed.rest, "");
  // The tree is checked in its packed form. Shape would first expand the list into a million
  // nodes.
  EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
  // ASSERT rather than EXPECT, because the next line dereferences List.
  ASSERT_NE(parsed.tree->List, nullptr);
  EXPECT_EQ(parsed.tree->List->Count(), 1'000'000u);
  parser.CheckInvariants();
}

// Long chains need no deep recursion while parsing, since they need no parentheses, but they grow
// a deep tree to the left. That is why depth has a limit separate from nesting. limit - 1
// operators join limit operands and give a depth of exactly limit; one operator more must fail.
TEST_F(ParserTest, OperatorChainsStopAtTheTreeDepthLimit) {
  TExpressionParser parser(nullptr);
  const int limit = kMaxExpressionDepth;
  for (const std::string op : {" * ", " OR ", " || "}) {
    SCOPED_TRACE(op);
    auto parsed = Parse(parser, Chain(limit - 1, op), pfFilter);
    EXPECT_EQ(ExpressionDepth(parsed.tree.get()), limit);
    EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
    const std::string text = Chain(limit, op);
    try {
      (void)Parse(parser, text, pfFilter);
      ADD_FAILURE();
    } catch (const EKORVELEngineError& e) {
      // Reported at the operator that would pass the limit.
      // "||" is two tokens; the first one is current.
      const std::string word = op == " || " ? "|" : op.substr(1, op.size() - 2);
      EXPECT_EQ(e.ErrorMessage(), "Invalid expression " + word + " found  in filter expression");
      // rfind gives the zero-based position of the blank before the last operator. One is added to
      // step over the blank and one because columns start at 1: in "a OR a" the blank is at 1 and
      // OR is at column 3.
      EXPECT_EQ(e.ErrorColumn(), static_cast<int>(text.rfind(op)) + 2);
    }
  }
  // Comparisons joined by AND, and depth gathered inside arguments.
  std::string comparisons = "a = 1";
  // "a = 1" is already two levels deep and each AND adds one, so this chain ends two levels past
  // the limit.
  for (int i = 0; i < limit; ++i) comparisons += " AND a = 1";
  EXPECT_THROW((void)Parse(parser, comparisons, pfFilter), EKORVELEngineError);
  // A predicate node counts one level above its operands: IN leaves are two
  // deep, so limit - 2 ANDs reach the limit exactly and one more passes it.
  std::string predicates = "a IN (1)";
  for (int i = 0; i < limit - 2; ++i) predicates += " AND a IN (1)";
  EXPECT_EQ(ExpressionDepth(Parse(parser, predicates, pfFilter).tree.get()), limit);
  EXPECT_THROW((void)Parse(parser, predicates + " AND a IN (1)", pfFilter), EKORVELEngineError);
  // Chain(limit - 1, ...) alone has exactly the permitted depth, so whatever node is placed above
  // it goes over. The cases that follow do the same with a sign, an item of an IN list, the length
  // in a CAST type and the operand of CASE, so depth must be passed upward through each of these
  // places.
  EXPECT_THROW((void)Parse(parser, "ABS(" + Chain(limit - 1, "+") + ")", pfFilter),
               EKORVELEngineError);
  EXPECT_THROW((void)Parse(parser, "-(" + Chain(limit - 1, "+") + ")", pfFilter),
               EKORVELEngineError);
  EXPECT_THROW((void)Parse(parser, "a IN (1, " + Chain(limit - 1, "+") + ")", pfFilter),
               EKORVELEngineError);
  EXPECT_THROW((void)Parse(parser, "CAST(a AS CHAR((" + Chain(limit - 1, "+") + ")))", pfFilter),
               EKORVELEngineError);
  EXPECT_THROW(
      (void)Parse(parser, "CASE " + Chain(limit - 1, "+") + " WHEN 1 THEN 2 END", pfFilter),
      EKORVELEngineError);
  // The counterpart that must pass: limit - 2 operators give a depth of limit - 1, and ABS adds
  // the last level.
  auto parsed = Parse(parser, "ABS(" + Chain(limit - 2, "+") + ")", pfFilter);
  EXPECT_EQ(ExpressionDepth(parsed.tree.get()), limit);
}

// Whatever its operands, a chain is refused exactly where its tree would
// pass the depth limit: the depth of n operands is measured on short
// chains (it grows by one per operator), and the chain that reaches the
// limit parses to a tree of exactly that depth while one more operand is
// refused.
TEST_F(ParserTest, EveryChainShapeStopsExactlyAtTheTreeDepthLimit) {
  TExpressionParser parser(nullptr);
  const int limit = kMaxExpressionDepth;
  struct TShape {
    std::string operand;
    std::string op;
  };
  // Operands of few nodes, so that a chain as deep as the limit stays
  // within the bound on terms.
  const std::vector<TShape> shapes = {
      {"a", " + "},         {"1", " * "},          {"-a", " + "},        {"(a)", " - "},
      {"ABS(a)", " + "},    {"a = 1", " AND "},    {"a IN (1)", " OR "}, {"a IS NULL", " OR "},
      {"a LIKE 'x'", " AND "}, {"'x'", " || "},
  };
  // Unlike Chain, this counts operands, so 1 returns the operand alone and n operands carry n - 1
  // operators.
  const auto chain = [](const TShape& shape, int operands) {
    std::string text = shape.operand;
    for (int i = 1; i < operands; ++i) text += shape.op + shape.operand;
    return text;
  };
  for (const TShape& shape : shapes) {
    SCOPED_TRACE(shape.operand + shape.op);
    const int one = ExpressionDepth(Parse(parser, chain(shape, 1), pfFilter).tree.get());
    const int two = ExpressionDepth(Parse(parser, chain(shape, 2), pfFilter).tree.get());
    // The calculation below assumes growth by one level per operator. If that fails for a shape,
    // its numbers mean nothing, so the test stops.
    ASSERT_EQ(two, one + 1);
    // n operands have depth one + (n - 1), and setting that equal to limit gives this count. For
    // "a", with depth 1, it is limit operands; for "a = 1", with depth 2, it is limit - 1.
    const int operands = limit - one + 1;
    auto parsed = Parse(parser, chain(shape, operands), pfFilter);
    EXPECT_EQ(ExpressionDepth(parsed.tree.get()), limit);
    EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
    EXPECT_THROW((void)Parse(parser, chain(shape, operands + 1), pfFilter), EKORVELEngineError);
  }
}

// ---------------------------------------------------------------------------
// The query-block seam

class TFakeBlock : public TParserQueryBlock {
 public:
  explicit TFakeBlock(TFakeBlock* parent = nullptr) : parent_(parent) {}

  // Keeps borrowed pointers in the order in which the parser reports them. The nodes belong to the
  // parsed tree, or to nested below, so a pointer is good only as long as its tree lives.
  void AddParameter(TExpToken& node) override { parameters.push_back(&node); }
  // The new block is owned through a unique_ptr, so the returned reference stays valid when the
  // vector grows for later subqueries. The owner is recorded to let the test compare it with the
  // one given to the parser.
  TParserQueryBlock& CreateSubQuery(TSafeObject* owner) override {
    createdFor = owner;
    subQueries.push_back(std::make_unique<TFakeBlock>(this));
    return *subQueries.back();
  }
  // Reads "SELECT" and names up to the closing parenthesis; "FAIL" raises;
  // "?" goes through the grammar so its parameter lands in this block.
  void ParseStatement(TExpressionParser& parser, TParserQueryBlock* enclosing) override {
    // Taken on entry, before any token is read, to show which query the parser has made current by
    // the time it hands over.
    sawCurrent = parser.CurrentQuery();
    sawEnclosing = enclosing;
    // The start is marked while SELECT is still the current token, so that the statement text
    // begins with that word.
    parser.MarkStatementStart();
    parser.ExpectKeyword("SELECT");
    parser.NextToken();
    // Stops on the closing parenthesis without taking it, because it belongs to the enclosing IN.
    // The test for tkEnd ends the loop when the parenthesis is missing.
    while (!parser.IsTokenKind(')') && !parser.IsTokenKind(tkEnd)) {
      if (parser.IsKeyword("FAIL")) parser.RaiseInvalidExpression();
      if (parser.IsTokenKind('?')) {
        // ParsePrimary consumes the "?" itself, so the loop continues without another NextToken,
        // which would skip a token. The node is kept in nested because parameters holds a bare
        // pointer to it.
        nested.push_back(parser.ParsePrimary(pfParameters));
        continue;
      }
      parser.NextToken();
    }
    // Read while the parser stands on the closing parenthesis, which is why the text ends before
    // it: "SELECT 1" for "a IN (SELECT 1)".
    text = parser.GetStatementText();
  }
  std::string StatementText() const override { return text; }

  TFakeBlock* parent_;
  std::vector<TExpToken*> parameters;
  std::vector<std::unique_ptr<TFakeBlock>> subQueries;
  // Owns the parameter nodes parsed inside this block and so keeps the pointers in parameters
  // valid.
  std::vector<TExpTokenPtr> nested;
  TSafeObject* createdFor = nullptr;
  const TParserQueryBlock* sawCurrent = nullptr;
  const TParserQueryBlock* sawEnclosing = nullptr;
  std::string text;
};

// Parameters have to be reported from left to right as written, since their order is all that
// tells one "?" from another. The block must receive the very nodes of the tree, which is why
// pointers are compared and not shapes. In the BETWEEN node argument 0 is b, so the two bounds are
// arguments 1 and 2.
TEST_F(ParserTest, ParametersGoToTheCurrentBlockInOrder) {
  TExpressionParser parser(nullptr);
  TFakeBlock block;
  parser.SetCurrentQuery(&block);
  auto parsed = Parse(parser, "a = ? AND b BETWEEN ? AND ?", pfPredicates | pfParameters);
  ASSERT_EQ(block.parameters.size(), 3u);
  EXPECT_EQ(block.parameters[0], parsed.tree->Left()->Right());
  EXPECT_EQ(block.parameters[1], parsed.tree->Right()->GetArgument(1));
  EXPECT_EQ(block.parameters[2], parsed.tree->Right()->GetArgument(2));
  // A parameter starts out as a constant without a type and with the NULL mark, since no value is
  // known while parsing.
  EXPECT_EQ(Shape(block.parameters[0]), "6.0<?>:0~");
  EXPECT_EQ(block.parameters[0]->Query, &block);
  EXPECT_EQ(parsed.tree->Query, &block);

  // Without the permission, or without a block, "?" is refused.
  EXPECT_THROW((void)Parse(parser, "a = ?", pfPredicates), EKORVELEngineError);
  // The flags now allow parameters, but no block is there to receive one. The error is the same as
  // for a missing permission.
  parser.SetCurrentQuery(nullptr);
  try {
    (void)Parse(parser, "a = ?", pfPredicates | pfParameters);
    ADD_FAILURE();
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Invalid expression ? found  in filter expression");
  }
}

// Walks through two subqueries in one text. For each one the parser asks the current block for a
// new block, makes that one current, lets it read the statement and then switches back. The later
// checks follow that path: who was current, who was passed as enclosing, and which block each node
// belongs to.
TEST_F(ParserTest, NestedSelectIsParsedByANewBlockAndTheCurrentQueryComesBack) {
  TSafeObject owner;
  TExpressionParser parser(&owner);
  TFakeBlock block;
  parser.SetCurrentQuery(&block);
  const std::uint8_t flags = pfPredicates | pfSubQueries | pfParameters;
  auto parsed = Parse(parser, "a NOT IN (SELECT b FROM t WHERE c = ?) OR a IN (SELECT 1)", flags);
  EXPECT_EQ(parser.CurrentQuery(), &block);
  ASSERT_EQ(block.subQueries.size(), 2u);
  EXPECT_EQ(block.createdFor, &owner);
  const TFakeBlock& first = *block.subQueries[0];
  EXPECT_EQ(first.sawCurrent, &first);
  EXPECT_EQ(first.sawEnclosing, &block);
  ASSERT_EQ(first.parameters.size(), 1u);
  // The "?" inside the subquery must not reach the outer block as well; otherwise it would be
  // counted twice.
  EXPECT_TRUE(block.parameters.empty());
  EXPECT_EQ(first.parameters[0]->Query, &first);

  const TExpToken* notIn = parsed.tree->Left();
  EXPECT_EQ(notIn->Code, pcNotInSelect);
  EXPECT_EQ(notIn->Text, "NOT IN");
  // The subquery is represented in the tree by a column node with an empty name in argument 1. Its
  // Text holds the statement as written and its Query points to the nested block, whereas the IN
  // node itself belongs to the outer one.
  const TExpToken* holder = notIn->GetArgument(1);
  EXPECT_EQ(holder->Kind, nkColumnName);
  EXPECT_EQ(holder->ColumnName, "");
  EXPECT_EQ(holder->Text, "SELECT b FROM t WHERE c = ?");
  EXPECT_EQ(holder->Query, &first);
  EXPECT_EQ(notIn->Query, &block);
  EXPECT_EQ(parsed.tree->Right()->Code, pcInSelect);
  EXPECT_EQ(parsed.tree->Right()->GetArgument(1)->Text, "SELECT 1");
  EXPECT_EQ(parsed.rest, "");

  // A failing nested parse: the error passes, the block stays attached and
  // the enclosing query is current again.
  try {
    (void)Parse(parser, "a IN (SELECT FAIL)", flags);
    ADD_FAILURE();
  } catch (const EKORVELEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Invalid expression FAIL found  in filter expression");
  }
  // The switch back has to happen on the error path too. If the failed block stayed current, the
  // next parameter or subquery would be attached to it.
  EXPECT_EQ(parser.CurrentQuery(), &block);
  EXPECT_EQ(block.subQueries.size(), 3u);

  // Without the permission SELECT is refused and no block is made.
  EXPECT_THROW((void)Parse(parser, "a IN (SELECT 1)", pfPredicates), EKORVELEngineError);
  // The count is still 3, so the permission is checked before CreateSubQuery is called and the
  // refusal leaves no empty block behind.
  EXPECT_EQ(block.subQueries.size(), 3u);
}

// The written operand a + 1 occurs once but is compared with both WHEN values. Each comparison
// needs its own copy, because a node has a single owner in the tree; hence the pointers must
// differ while SameExpression holds.
TEST_F(ParserTest, CaseOperandIsCopiedIntoEveryCondition) {
  TExpressionParser parser(nullptr);
  auto parsed = Parse(parser, "CASE a + 1 WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE 'z' END", 0);
  const TExpToken* conditions = parsed.tree->GetArgument(0);
  // Both conditions are read below, so the test stops here if one is missing.
  ASSERT_EQ(conditions->ArgumentCount(), 2);
  EXPECT_NE(conditions->GetArgument(0)->Left(), conditions->GetArgument(1)->Left());
  EXPECT_TRUE(SameExpression(conditions->GetArgument(0)->Left(),
                             conditions->GetArgument(1)->Left()));
  EXPECT_EQ(Shape(conditions->GetArgument(1)), "2.3<=>:4(2.17<+>:0(5.0<a>:0,6.0<1>:6),6.0<2>:6)");
  // Two results for the two conditions and the ELSE value as the third.
  EXPECT_EQ(parsed.tree->GetArgument(1)->ArgumentCount(), 3);
  EXPECT_EQ(CheckExpressionTree(parsed.tree.get()), "");
}

}  // namespace
}  // namespace korvel
