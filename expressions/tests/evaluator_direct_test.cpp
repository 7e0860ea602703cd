// The walk answers the commonest comparisons, prefix comparisons and AND/OR
// in place rather than through the operator routines. On random operands of
// every type, the evaluated node must write exactly what the operator routine
// writes for the same operands (value bytes and NULL flag), also where the
// routine writes nothing and only normalises what the result held.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "expressions/evaluator.h"
#include "expressions/like_match.h"
#include "expressions/operators.h"
#include "expressions/tests/operator_nodes.h"
#include "foundation/locale_collation.h"

namespace korvel {
namespace {

using namespace testing_nodes;

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

class RandomOperands {
 public:
  explicit RandomOperands(std::uint64_t seed) : random_(seed) {}

  std::uint64_t Next() { return random_(); }

  // Small values meet often, so equal pairs and ties across types occur.
  std::int64_t Integer(std::int64_t low, std::int64_t high) {
    switch (Next() % 4) {
      case 0:
        return Next() % 2 == 0 ? low : high;
      case 1:
      case 2:
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(Next() % 7) - 3, low, high);
      default:
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
  }

  double Real() {
    switch (Next() % 10) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return Next() % 2 == 0 ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity();
      case 2:
        return Next() % 2 == 0 ? 0.0 : -0.0;
      case 3:
        // Beyond int64 and at its edge, where a double rounding would lie.
        return Next() % 2 == 0 ? 9223372036854775808.0 : -9223372036854775808.0;
      case 4:
        return static_cast<double>(Integer(-3, 3)) + 0.5;
      default:
        return static_cast<double>(Integer(-3, 3));
    }
  }

  TExpTokenPtr Operand() {
    TExpTokenPtr node;
    switch (Next() % 14) {
      case 0:
        node = SmallInt(Integer(-32768, 32767));
        break;
      case 1:
        node = Word(Integer(0, 65535));
        break;
      case 2:
        node = testing_nodes::Integer(Integer(INT32_MIN, INT32_MAX));
        break;
      case 3:
        node = LargeInt(Integer(kMin64, kMax64));
        break;
      case 4:
      case 5:
        node = Float(Real());
        break;
      case 6:
        node = Timestamp(Real());
        break;
      case 7:
        node = Date(Integer(-3, 3));
        break;
      case 8:
        node = Time(Integer(-3, 3));
        break;
      case 9:
        node = Boolean(Integer(-1, 2));
        break;
      case 10:
        node = Bcd(Next() % 2 == 0 ? "1.5" : "-2");
        break;
      case 11:
        node = Text(Next() % 2 == 0 ? "1" : "ab");
        break;
      case 12:
        node = Bytes(Next() % 2 == 0 ? std::string("\x01\x02", 2) : std::string("\x01", 1));
        break;
      default:
        node = Untyped();
        break;
    }
    if (node->DataType != 0 && Next() % 8 == 0) node->IsNull = true;
    return node;
  }

 private:
  std::mt19937_64 random_;
};

std::string Describe(const TExpToken& n) {
  return "type " + std::to_string(n.DataType) + (n.IsNull ? " NULL" : "") + " size " +
         std::to_string(n.DataSize());
}

// A node of `kind` and `code` over copies of both operands (a copy keeps
// only the bytes within its size: references read the node's own operands),
// its result typed boolean and holding `marker`; the reference result starts
// the same.
struct TPair {
  TExpTokenPtr node;
  TExpTokenPtr reference;
};

TPair MakePair(TExpNodeKind kind, TExpCode code, const TExpToken& left, const TExpToken& right,
               std::int16_t marker) {
  TPair pair;
  pair.node = NewExpToken(kind, code, "op");
  pair.node->SetLeft(CopyExpression(&left));
  pair.node->SetRight(CopyExpression(&right));
  pair.node->DataType = dtBoolean;
  pair.node->SetSize(2);
  StoreNative(pair.node->Value(), marker);
  pair.reference = Result(dtBoolean, 2);
  StoreNative(pair.reference->Value(), marker);
  return pair;
}

TEST(EvaluatorDirectTest, ComparisonsWriteWhatTheOperatorRoutineWrites) {
  RandomOperands random(20260612);
  const TEvaluationContext context;
  for (int i = 0; i < 4000; ++i) {
    const TExpTokenPtr left = random.Operand();
    const TExpTokenPtr right = random.Operand();
    // A code may carry the high bit, which the operator routine ignores.
    auto code = static_cast<TExpCode>(ocEqual + random.Next() % 6);
    if (random.Next() % 8 == 0) code = static_cast<TExpCode>(code | 0x80);
    const auto marker = static_cast<std::int16_t>(random.Next() % 3 == 0 ? 0x0100 : 7);
    TPair pair = MakePair(nkBinaryOperator, code, *left, *right, marker);
    EvaluateExpression(*pair.node, context);
    EvalBinaryOperator(code, *pair.node->Left(), *pair.node->Right(), *pair.reference, 0);
    ASSERT_EQ(ReadInt16(*pair.node), ReadInt16(*pair.reference))
        << "code " << int{code} << ": " << Describe(*left) << " against " << Describe(*right);
    ASSERT_FALSE(pair.node->IsNull);
  }
}

TEST(EvaluatorDirectTest, FloatComparisonsAgainstIntegersAreExact) {
  // 2^53 + 1 has no double: a comparison through double would call it equal.
  const std::int64_t odd = (std::int64_t{1} << 53) + 1;
  struct Case {
    TExpTokenPtr left;
    TExpCode code;
    TExpTokenPtr right;
    bool holds;
  };
  Case cases[] = {
      {LargeInt(odd), ocEqual, Float(9007199254740992.0), false},
      {LargeInt(odd), ocGreater, Float(9007199254740992.0), true},
      {Float(9007199254740992.0), ocLess, LargeInt(odd), true},
      {LargeInt(kMax64), ocLess, Float(9223372036854775808.0), true},
      {testing_nodes::Integer(2), ocNotEqual, Float(std::nan("")), true},
      {Float(std::nan("")), ocLessOrEqual, SmallInt(2), false},
      {Float(std::nan("")), ocNotEqual, Float(std::nan("")), true},
      {Float(-0.0), ocEqual, Word(0), true},
      {Word(65535), ocGreater, SmallInt(-1), true},
      {Date(3), ocGreaterOrEqual, Date(3), true},
      {Time(4), ocLess, Time(3), false},
  };
  const TEvaluationContext context;
  for (const Case& c : cases) {
    TPair pair = MakePair(nkBinaryOperator, c.code, *c.left, *c.right, 0);
    EvaluateExpression(*pair.node, context);
    EXPECT_EQ(ReadInt16(*pair.node), c.holds ? 1 : 0)
        << Describe(*c.left) << " code " << int{c.code} << " " << Describe(*c.right);
  }
}

// Texts over a small alphabet with a zero byte inside, a size that may cut
// them short, and now and then beyond 16 characters.
TExpTokenPtr RandomText(RandomOperands& random) {
  static constexpr char kAlphabet[] = {'a', 'A', 'b', '\0'};
  std::string text;
  const std::size_t length = random.Next() % 5 == 0 ? 17 + random.Next() % 8 : random.Next() % 5;
  for (std::size_t k = 0; k < length; ++k) text.push_back(kAlphabet[random.Next() % 4]);
  TExpTokenPtr node;
  switch (random.Next() % 8) {
    case 0:
      node = Memo(text);
      break;
    case 1:
      node = Text(text, dtBlob, sbtBinary);
      break;
    case 2:
      node = Untyped();
      break;
    case 3:
      node = testing_nodes::Integer(1);
      break;
    default:
      node = Text(text);
      break;
  }
  if (node->DataType != 0 && random.Next() % 8 == 0) node->IsNull = true;
  if (random.Next() % 4 == 0) {
    node->SetSize(static_cast<std::int32_t>(random.Next() % (length + 2)));
  }
  return node;
}

TEST(EvaluatorDirectTest, PrefixComparisonsWriteWhatTheStringRoutineWrites) {
  RandomOperands random(4711);
  const TEvaluationContext context;
  for (int i = 0; i < 4000; ++i) {
    const TExpTokenPtr left = RandomText(random);
    const TExpTokenPtr right = RandomText(random);
    const auto code = static_cast<TExpCode>(ocEqual + random.Next() % 3);
    const std::int32_t lengths[] = {0, 1, 2, 3, 20, -1};
    const std::int32_t compareLength = lengths[random.Next() % 6];
    const bool caseInsensitive = random.Next() % 3 == 0;
    TPair pair = MakePair(nkCompareOperator, code, *left, *right, 7);
    pair.node->CompareLength = compareLength;
    pair.node->CaseInsensitive = caseInsensitive;
    EvaluateExpression(*pair.node, context);
    if (left->DataType == dtString || left->DataType == dtBlob) {
      EvalStringCompare(code, compareLength, caseInsensitive, *pair.node->Left(),
                        *pair.node->Right(), *pair.reference, 0);
    } else {
      EvalBinaryOperator(code, *pair.node->Left(), *pair.node->Right(), *pair.reference, 0);
    }
    ASSERT_EQ(ReadInt16(*pair.node), ReadInt16(*pair.reference))
        << "code " << int{code} << " length " << compareLength << " case-insensitive "
        << caseInsensitive << ": " << Describe(*left) << " against " << Describe(*right);
  }
}

TEST(EvaluatorDirectTest, AndOrReadTheirOperandsAsTruths) {
  // Left, right, AND, OR: the deciding left operand is read at its width,
  // both operands otherwise as 16-bit truths.
  struct Case {
    std::int64_t left;
    std::int64_t right;
    bool andHolds;
    bool orHolds;
  };
  const Case cases[] = {
      {0, 0, false, false}, {1, 0, false, true},  {0, 1, false, true},
      {1, 1, true, true},   {2, -1, true, true},  {-1, 0, false, true},
  };
  const TEvaluationContext context;
  for (const Case& c : cases) {
    for (const TExpCode code : {ocAnd, ocOr}) {
      TPair pair = MakePair(nkBinaryOperator, code, *Boolean(c.left), *Boolean(c.right), 0x0101);
      EvaluateExpression(*pair.node, context);
      EXPECT_EQ(ReadInt16(*pair.node), (code == ocAnd ? c.andHolds : c.orHolds) ? 1 : 0)
          << c.left << (code == ocAnd ? " AND " : " OR ") << c.right;
    }
  }
}

TEST(EvaluatorDirectTest, LikeMatchesBytesOnlyWithoutALocale) {
  // Locale 0 compares bytes; a locale compares characters by its collation,
  // accents ignored but case kept.
  struct Case {
    const char* value;
    const char* pattern;
    bool bytes;
    bool english;
  };
  const Case cases[] = {
      {"r\xE9sum\xE9", "resum_", false, true},
      {"r\xE9sum\xE9", "r%sume", false, true},
      {"resume", "r\xE9sum%", false, true},
      {"resume", "Resume", false, false},
      {"abc", "a_c", true, true},
      {"abc", "abd%", false, false},
  };
  constexpr std::uint32_t kEnUs = 1033;
  for (const Case& c : cases) {
    EXPECT_EQ(MatchLike(0, c.value, c.pattern, 0), c.bytes) << c.value << " LIKE " << c.pattern;
    if (IsLocaleInstalled(kEnUs)) {
      EXPECT_EQ(MatchLike(kEnUs, c.value, c.pattern, 0), c.english)
          << c.value << " LIKE " << c.pattern << " (English)";
    }
  }
}

}  // namespace
}  // namespace korvel
