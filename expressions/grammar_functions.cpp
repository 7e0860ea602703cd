// Function calls of the expression grammar: the built-in keywords with the
// argument syntax of each, CASE, custom functions, and SQL data-type names.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "expressions/expression_parser.h"
#include "expressions/grammar_internal.h"
#include "foundation/native_value.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Turns a function keyword, a CASE, a custom function or a type name into an expression node whose
// arguments hang under it. FindFunctionWord gives the keyword's table entry, ParseFunction makes
// the node from it, and ParseFunctionArguments reads the arguments in the syntax that entry names,
// handing CASE to ParseCase and a CAST's type to ReadDataType. These methods share the parser's
// current token and lastDepth_, the depth of the subtree parsed last. A method that builds a node
// sets lastDepth_ before it returns, so that its caller can add one level and keep nesting within
// the limit.
constexpr std::uint8_t kNoStar = static_cast<std::uint8_t>(~pfStar);

// Folds ASCII a to z only, so the result doesn't depend on the locale; other bytes must be equal
// as they stand. Words of different length are unequal at once, which also keeps b[i] in range.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

using S = TFunctionSyntax;

// Keywords are distinct, so the order here only follows the documentation.
constexpr TFunctionWord kFunctionWords[] = {
    {"SUM", fcSum, S::Aggregate},
    {"RUNSUM", fcRunSum, S::Aggregate},
    {"AVG", fcAvg, S::Aggregate},
    {"STDDEV", fcStdDev, S::Aggregate},
    {"MIN", fcMin, S::Aggregate},
    {"MAX", fcMax, S::Aggregate},
    {"COUNT", fcCount, S::Aggregate},
    {"LOWER", fcLower, S::One},
    {"LCASE", fcLower, S::One},
    {"UPPER", fcUpper, S::One},
    {"UCASE", fcUpper, S::One},
    {"LEFT", fcLeft, S::TextCount},
    {"RIGHT", fcRight, S::TextCount},
    {"REPEAT", fcRepeat, S::TextCount},
    {"CONCAT", fcConcat, S::Concat},
    {"LENGTH", fcLength, S::One},
    {"SUBSTRING", fcSubstring, S::Substring},
    {"REPLACE", fcReplace, S::Replace},
    {"POS", fcPosition, S::SearchIn},
    {"POSITION", fcPosition, S::SearchIn},
    {"OCCURS", fcOccurs, S::SearchIn},
    {"CAST", fcCast, S::Cast},
    {"TRIM", fcLTrim, S::Trim},
    {"ALLTRIM", fcAllTrim, S::MadeTrim},
    {"LTRIM", fcLTrim, S::MadeTrim},
    {"RTRIM", fcRTrim, S::MadeTrim},
    {"EXTRACT", fcExtractYear, S::Extract},
    {"YEARSFROMMSECS", fcYearsFromMSecs, S::One},
    {"DAYSFROMMSECS", fcDaysFromMSecs, S::One},
    {"HOURSFROMMSECS", fcHoursFromMSecs, S::One},
    {"MINSFROMMSECS", fcMinsFromMSecs, S::One},
    {"SECSFROMMSECS", fcSecsFromMSecs, S::One},
    {"MSECSFROMMSECS", fcMSecsFromMSecs, S::One},
    {"ABS", fcAbs, S::One},
    {"ROUND", fcRound, S::OptionalTo},
    {"MOD", fcMod, S::Two},
    {"ACOS", fcACos, S::One},
    {"ASIN", fcASin, S::One},
    {"ATAN", fcATan, S::One},
    {"ATAN2", fcATan2, S::Two},
    {"CEILING", fcCeiling, S::One},
    {"CEIL", fcCeiling, S::One},
    {"COS", fcCos, S::One},
    {"COT", fcCot, S::One},
    {"DEGREES", fcDegrees, S::One},
    {"EXP", fcExp, S::One},
    {"FLOOR", fcFloor, S::One},
    {"LOG", fcLog, S::One},
    {"LOG10", fcLog10, S::One},
    {"PI", fcPi, S::NoArguments},
    {"POWER", fcPower, S::Power},
    {"RADIANS", fcRadians, S::One},
    {"RAND", fcRand, S::Rand},
    {"SIGN", fcSign, S::One},
    {"SIN", fcSin, S::One},
    {"SQRT", fcSqrt, S::One},
    {"TAN", fcTan, S::One},
    {"TRUNCATE", fcTruncate, S::OptionalTo},
    {"TRUNC", fcTruncate, S::OptionalTo},
    {"IF", fcIf, S::If},
    {"IFNULL", fcIfNull, S::IfNull},
    {"NULLIF", fcNullIf, S::NullIf},
    {"CASE", fcCase, S::Case},
    {"COALESCE", fcCoalesce, S::Coalesce},
    {"TEXTSEARCH", fcTextSearch, S::TextSearch},
    {"TEXTOCCURS", fcTextOccurs, S::TextSearch},
    {"LASTAUTOINC", fcLastAutoInc, S::TableName},
    {"IDENT_CURRENT", fcIdentCurrent, S::TableName},
    {"CURRENT_DATE", fcCurrentDate, S::NoArguments},
    {"CURRENT_TIME", fcCurrentTime, S::NoArguments},
    {"CURRENT_TIMESTAMP", fcCurrentTimestamp, S::NoArguments},
    {"CURRENT_GUID", fcCurrentGuid, S::NoArguments},
};

// Pairs the word after EXTRACT( with the function code that replaces the node's first code.
struct TExtractPart {
  std::string_view Word;
  std::uint8_t Code;
};

constexpr TExtractPart kExtractParts[] = {
    {"YEAR", fcExtractYear},         {"MONTH", fcExtractMonth},
    {"WEEK", fcExtractWeek},         {"DAY", fcExtractDay},
    {"DAYOFWEEK", fcExtractDayOfWeek}, {"DAYOFYEAR", fcExtractDayOfYear},
    {"HOUR", fcExtractHour},         {"MINUTE", fcExtractMinute},
    {"SECOND", fcExtractSecond},     {"MSECOND", fcExtractMSecond},
};

// What may follow a type name: nothing, an optional IDENTITY, an optional pair in parentheses, or
// a required length in parentheses.
enum class TTypeTail : std::uint8_t { None, Identity, PrecisionScale, Size };

// One spelling of an SQL type. Several spellings may give the same type and subtype, as INTEGER
// and INT do, so a name can't be recovered from a node's type alone.
struct TDataTypeName {
  std::string_view Name;
  std::uint8_t DataType;
  std::uint8_t SubType;
  TTypeTail Tail;
};

constexpr TDataTypeName kDataTypeNames[] = {
    {"SMALLINT", dtSmallInt, 0, TTypeTail::None},
    {"WORD", dtWord, 0, TTypeTail::None},
    {"INTEGER", dtInteger, 0, TTypeTail::Identity},
    {"INT", dtInteger, 0, TTypeTail::Identity},
    {"LARGEINT", dtLargeInt, 0, TTypeTail::None},
    {"AUTOINC", dtInteger, sbtAutoInc, TTypeTail::None},
    {"DECIMAL", dtBcd, 0, TTypeTail::PrecisionScale},
    {"NUMERIC", dtBcd, 0, TTypeTail::PrecisionScale},
    {"FLOAT", dtFloat, 0, TTypeTail::PrecisionScale},
    {"MONEY", dtFloat, sbtMoney, TTypeTail::None},
    {"CHARACTER", dtString, sbtFixedChar, TTypeTail::Size},
    {"CHAR", dtString, sbtFixedChar, TTypeTail::Size},
    {"VARCHAR", dtString, sbtVarChar, TTypeTail::Size},
    {"WIDECHAR", dtString, sbtWideChar, TTypeTail::Size},
    {"GUID", dtString, sbtGuid, TTypeTail::None},
    {"BYTES", dtBytes, 0, TTypeTail::Size},
    {"BINARY", dtBytes, 0, TTypeTail::Size},
    {"VARBYTES", dtVarBytes, 0, TTypeTail::Size},
    {"VARBINARY", dtVarBytes, 0, TTypeTail::Size},
    {"DATE", dtDate, 0, TTypeTail::None},
    {"TIME", dtTime, 0, TTypeTail::None},
    {"TIMESTAMP", dtTimestamp, 0, TTypeTail::None},
    {"BOOLEAN", dtBoolean, 0, TTypeTail::None},
    {"BOOL", dtBoolean, 0, TTypeTail::None},
    {"BIT", dtBoolean, 0, TTypeTail::None},
    {"BLOB", dtBlob, sbtBinary, TTypeTail::None},
    {"LONGVARBINARY", dtBlob, sbtBinary, TTypeTail::None},
    {"LONGVARCHAR", dtBlob, sbtMemo, TTypeTail::None},
    {"MEMO", dtBlob, sbtMemo, TTypeTail::None},
    {"GRAPHIC", dtBlob, sbtGraphic, TTypeTail::None},
};

}  // namespace

// Returns nil for a word that is no built-in function. The entry belongs to a constant table, so
// the pointer stays good and must not be freed.
const TFunctionWord* FindFunctionWord(std::string_view keyword) {
  for (const auto& word : kFunctionWords) {
    if (SameWord(word.Keyword, keyword)) return &word;
  }
  return nullptr;
}

// The comma stands in for the keyword wherever this is called, so SUBSTRING(s FROM 2 FOR 3) and
// SUBSTRING(s, 2, 3) give the same arguments in the same order.
void TExpressionParser::ConsumeSeparator(std::string_view word) {
  if (AcceptKeyword(word) || AcceptToken(',')) return;
  RaiseExpected(std::string(word) + " or ,");
}

// Expects the function's keyword as the current token: the node is made first, and NextToken then
// steps past the word. The type and size set here are those of the table's code; TRIM and EXTRACT
// may change the code later, while the arguments are read. An aggregate is refused unless the
// caller's flags allow it in this place.
TExpTokenPtr TExpressionParser::ParseFunction(const TFunctionWord& word, std::uint8_t flags) {
  if (word.Syntax == TFunctionSyntax::Aggregate && (flags & pfAggregates) == 0) {
    RaiseInvalidExpression();
  }
  const TFunctionCodeInfo* info = FindFunctionCode(word.Code);
  auto node = MakeNode(nkFunctionName, word.Code, info != nullptr ? info->ResultType : 0);
  if (info != nullptr && info->ResultSize > 0) node->SetSize(info->ResultSize);
  NextToken();
  // The node itself counts as one level. The arguments raise this by reference, and the total goes
  // to lastDepth_ for the caller.
  int depth = 1;
  ParseFunctionArguments(word, *node, flags, depth);
  lastDepth_ = depth;
  return node;
}

void TExpressionParser::ParseFunctionArguments(const TFunctionWord& word, TExpToken& node,
                                               std::uint8_t flags, int& depth) {
  // The star is dropped for arguments, so a star allowed to the caller doesn't carry over into a
  // nested call. COUNT puts the flag back for its own argument.
  const std::uint8_t argumentFlags = flags & kNoStar;
  const auto additive = [&] { AddArgument(node, ParseAdditive(argumentFlags), depth); };
  const auto primary = [&] { AddArgument(node, ParsePrimary(argumentFlags), depth); };
  const auto full = [&](std::uint8_t levelFlags) {
    AddArgument(node, ParseOrExpression(levelFlags), depth);
  };

  switch (word.Syntax) {
    // These three syntaxes return early because their parentheses are optional or absent:
    // CURRENT_DATE and CURRENT_DATE() are both accepted, as are RAND, RAND(), RAND(10) and
    // RAND(RANGE 10). CASE has no parentheses of its own and ends at END.
    case S::NoArguments:
      if (AcceptToken('(')) ConsumeToken(')');
      return;
    case S::Rand:
      if (AcceptToken('(')) {
        if (!IsTokenKind(')')) {
          (void)AcceptKeyword("RANGE");
          additive();
        }
        ConsumeToken(')');
      }
      return;
    case S::Case:
      ParseCase(node, flags, depth);
      return;
    default:
      break;
  }

  ConsumeToken('(');
  switch (word.Syntax) {
    case S::Aggregate:
      AddArgument(node,
                  ParseAdditive(word.Code == fcCount ? (flags | pfStar) : argumentFlags), depth);
      break;
    case S::One:
      additive();
      break;
    case S::TextCount:
      additive();
      ConsumeSeparator("FOR");
      additive();
      break;
    case S::Concat:
      additive();
      ConsumeSeparator("WITH");
      additive();
      break;
    // Two or three arguments: without a length the node holds just the text and the start.
    case S::Substring:
      additive();
      ConsumeSeparator("FROM");
      additive();
      if (AcceptKeyword("FOR") || AcceptToken(',')) additive();
      break;
    case S::Replace:
      additive();
      ConsumeSeparator("WITH");
      additive();
      ConsumeSeparator("IN");
      additive();
      break;
    // The first argument is read at the additive level so that the word IN is left for
    // ConsumeSeparator instead of being taken as a predicate.
    case S::SearchIn:
      additive();
      ConsumeSeparator("IN");
      additive();
      break;
    // The value becomes argument 0. ReadDataType then types this same node and stores a length, or
    // precision and scale, from argument 1 on. Its result can be ignored because with quiet false
    // an unknown type raises.
    case S::Cast:
      full(argumentFlags);
      ConsumeSeparator("AS");
      (void)ReadDataType(node, argumentFlags, false, depth);
      break;
    // The table's code for TRIM is a placeholder until the side is read. The characters to trim
    // come first and the text second, an order that LTRIM, RTRIM and ALLTRIM must match.
    case S::Trim:
      if (IsKeyword("LEADING")) {
        node.Code = fcLTrim;
      } else if (IsKeyword("TRAILING")) {
        node.Code = fcRTrim;
      } else if (IsKeyword("BOTH")) {
        node.Code = fcAllTrim;
      } else {
        RaiseExpected("LEADING, TRAILING, or BOTH");
      }
      node.DataType = dtString;
      NextToken();
      primary();
      ConsumeSeparator("FROM");
      additive();
      break;
    // LTRIM(x) gets the same shape as TRIM(LEADING ' ' FROM x): the blank as argument 0 and the
    // text as argument 1. The blank has no token of its own, so it borrows the function's line and
    // column for error messages.
    case S::MadeTrim: {
      // The characters to trim: a single blank.
      auto blank = std::make_unique<TExpToken>();
      blank->Kind = nkConstantValue;
      blank->Text = " ";
      blank->SetStringValue(" ");
      blank->Line = node.Line;
      blank->Column = node.Column;
      blank->Query = currentQuery_;
      // The blank wasn't parsed, so lastDepth_ still belongs to some earlier subtree. It must be
      // set to 1 before AddArgument counts it.
      lastDepth_ = 1;
      AddArgument(node, std::move(blank), depth);
      additive();
      break;
    }
    // The part isn't kept as an argument: it picks the node's code, and the date expression
    // becomes argument 0. EXTRACT(MONTH FROM d) thus ends as a fcExtractMonth node with one
    // argument.
    case S::Extract: {
      const TExtractPart* part = nullptr;
      for (const auto& candidate : kExtractParts) {
        if (IsKeyword(candidate.Word)) part = &candidate;
      }
      if (part == nullptr) {
        RaiseExpected(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      }
      node.Code = part->Code;
      NextToken();
      ConsumeSeparator("FROM");
      additive();
      break;
    }
    // ROUND(x) leaves a node with one argument, ROUND(x TO 2) or ROUND(x, 2) one with two, so code
    // that reads the second must check that it is there.
    case S::OptionalTo:
      additive();
      if (AcceptKeyword("TO") || AcceptToken(',')) primary();
      break;
    case S::Two:
      additive();
      ConsumeToken(',');
      additive();
      break;
    case S::Power:
      additive();
      ConsumeSeparator("TO");
      additive();
      break;
    // Both take three parts, written IF(a THEN b ELSE c) or IF(a, b, c). IFNULL keeps the caller's
    // predicate flag, while IF sets it.
    case S::If:
    case S::IfNull: {
      // IF's parts may hold predicates.
      const std::uint8_t partFlags =
          word.Syntax == S::If ? static_cast<std::uint8_t>(argumentFlags | pfPredicates)
                               : argumentFlags;
      full(partFlags);
      ConsumeSeparator("THEN");
      full(partFlags);
      ConsumeSeparator("ELSE");
      full(partFlags);
      break;
    }
    case S::NullIf:
      full(argumentFlags);
      if (!AcceptToken(',')) RaiseExpected(",");
      full(argumentFlags);
      break;
    case S::Coalesce:
      full(argumentFlags);
      while (AcceptToken(',')) full(argumentFlags);
      break;
    case S::TextSearch:
      additive();
      ConsumeSeparator("IN");
      primary();
      break;
    case S::TableName:
      primary();
      break;
    default:
      break;
  }
  ConsumeToken(')');
}

// Builds two lists under the node, conditions first and results second, matched by index, with the
// ELSE value last. CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END gives the conditions x = 1 and x = 2
// and the results 'a', 'b' and NULL, so there is one result more than there are conditions.
void TExpressionParser::ParseCase(TExpToken& node, std::uint8_t flags, int& depth) {
  const std::uint8_t partFlags = flags & kNoStar;
  TExpTokenPtr operand;
  int operandDepth = 0;
  if (!IsKeyword("WHEN")) {
    operand = ParseOrExpression(partFlags);
    // Saved now because parsing the conditions overwrites lastDepth_.
    operandDepth = lastDepth_;
  }
  // Checks the word without consuming it, so the loop below runs at least once. That guarantees
  // the results list exists when the ELSE value is added to it.
  ExpectKeyword("WHEN");
  auto conditions = MakeNode(nkFunctionName, fcCaseWhenList, 0);
  TExpTokenPtr results;
  int conditionsDepth = 1;
  int resultsDepth = 1;
  while (AcceptKeyword("WHEN")) {
    auto condition = ParseOrExpression(partFlags);
    if (operand) {
      // CASE x WHEN v: the condition is x = v over a copy of the operand.
      const int conditionDepth = std::max(operandDepth, lastDepth_) + 1;
      CheckDepth(conditionDepth);
      auto equal = std::make_unique<TExpToken>();
      equal->Kind = nkBinaryOperator;
      equal->Code = ocEqual;
      equal->Text = "=";
      equal->DataType = dtBoolean;
      equal->Line = condition->Line;
      equal->Column = condition->Column;
      equal->Query = currentQuery_;
      // Every comparison owns its left side, so each WHEN needs a copy of its own; the parsed
      // operand itself is freed on return.
      equal->SetLeft(CopyExpression(operand.get()));
      equal->SetRight(std::move(condition));
      condition = std::move(equal);
      lastDepth_ = conditionDepth;
    }
    AddArgument(*conditions, std::move(condition), conditionsDepth);
    ExpectKeyword("THEN");
    if (!results) results = MakeNode(nkFunctionName, fcCaseResultList, 0);
    NextToken();
    AddArgument(*results, ParseOrExpression(partFlags), resultsDepth);
  }
  if (AcceptKeyword("ELSE")) {
    AddArgument(*results, ParseOrExpression(partFlags), resultsDepth);
  } else {
    // A missing ELSE becomes an explicit NULL, placed at the current token, which keeps the
    // results list one longer than the conditions.
    auto null = std::make_unique<TExpToken>();
    null->Kind = nkConstantValue;
    null->Text = "NULL";
    null->IsNull = true;
    null->Line = line_;
    null->Column = TokenColumn();
    null->Query = currentQuery_;
    lastDepth_ = 1;
    AddArgument(*results, std::move(null), resultsDepth);
  }
  ExpectKeyword("END");
  NextToken();
  // Each list's own depth must be put in lastDepth_ just before the list is added, since it still
  // holds the depth of whatever was parsed last.
  lastDepth_ = conditionsDepth;
  AddArgument(node, std::move(conditions), depth);
  lastDepth_ = resultsDepth;
  AddArgument(node, std::move(results), depth);
}

// The entry fixes the number of arguments: too few fail at the missing comma, too many at the
// closing parenthesis. The parentheses are required even for a function without parameters.
TExpTokenPtr TExpressionParser::ParseCustomFunction(const TCustomFunctionEntry& entry,
                                                    std::uint8_t flags) {
  auto node = MakeNode(nkFunctionName, fcCustomFunction, entry.ResultType);
  node->SubType = entry.ResultSubType;
  node->SetSize(TDataEngine::GetTypeDataSize(entry.ResultType, entry.ResultSubType));
  NextToken();
  ConsumeToken('(');
  int depth = 1;
  for (std::size_t i = 0; i < entry.Params.size(); ++i) {
    if (i > 0) ConsumeToken(',');
    AddArgument(*node, ParseOrExpression(flags & kNoStar), depth);
  }
  ConsumeToken(')');
  lastDepth_ = depth;
  return node;
}

// ---------------------------------------------------------------------------
// SQL data types

bool TExpressionParser::ParseDataType(TExpToken& node, std::uint8_t flags, bool quiet) {
  int depth = 1;
  return ReadDataType(node, flags, quiet, depth);
}

// With quiet, a token that is no type name returns false with the node and the token untouched, so
// the caller can try something else. Once a name has matched, quiet no longer matters: a missing
// length or parenthesis raises. The depth is passed by reference so that a CAST's value and its
// size arguments count toward the same node.
bool TExpressionParser::ReadDataType(TExpToken& node, std::uint8_t flags, bool quiet,
                                     int& depth) {
  const TDataTypeName* found = nullptr;
  if (tokenKind_ == tkIdentifier) {
    for (const auto& name : kDataTypeNames) {
      if (IsKeyword(name.Name)) {
        found = &name;
        break;
      }
    }
  }
  if (found == nullptr) {
    if (quiet) return false;
    RaiseExpected("SQL data type");
  }
  node.DataType = found->DataType;
  node.SubType = found->SubType;
  NextToken();

  const std::uint8_t valueFlags = flags & kNoStar;
  // Index 0 is left to the CAST value, so the numbers start at 1: DECIMAL(10, 2) stores 10 at 1
  // and 2 at 2. The depth is raised and checked by hand because SetArgument is called directly
  // here, not AddArgument.
  const auto value = [&](int index) {
    auto argument = ParsePrimary(valueFlags);
    depth = std::max(depth, lastDepth_ + 1);
    CheckDepth(depth);
    node.SetArgument(index, std::move(argument));
  };
  switch (found->Tail) {
    case TTypeTail::Identity:
      // INTEGER IDENTITY ends with the same type and subtype as AUTOINC.
      if (AcceptKeyword("IDENTITY")) node.SubType = sbtAutoInc;
      break;
    // The pair may be left out, but a precision without a scale is refused: DECIMAL and
    // DECIMAL(10, 2) pass, DECIMAL(10) raises at the missing comma.
    case TTypeTail::PrecisionScale:
      if (AcceptToken('(')) {
        value(1);
        ConsumeToken(',');
        value(2);
        ConsumeToken(')');
      }
      break;
    case TTypeTail::Size:
      ConsumeToken('(');
      value(1);
      ConsumeToken(')');
      break;
    case TTypeTail::None:
      break;
  }
  return true;
}

}  // namespace korvel
