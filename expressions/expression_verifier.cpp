/*
 * Checks an expression tree and gives its operators, predicates and most functions a result type,
 * subtype, size and scale. The walk goes from the leaves up, because each check reads the types
 * its operands received before it. On the way it changes the tree: text constants compared with
 * dates become date values, columns go through the name resolver, and on request bare boolean or
 * integer operands of logical operators become comparisons with TRUE. A failed check raises an
 * error at a source position, so code after a check can rely on it having passed. The resolver and
 * table binder must be set before verifying.
 */
#include "expressions/expression_verifier.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "expressions/constant_list.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_hooks.h"

namespace korvel {

namespace {


// One bit for each node kind, so that an error can name several accepted kinds by or-ing them; a
// kind must be below 32 to fit.
constexpr std::uint32_t KindBit(TExpNodeKind kind) {
  return std::uint32_t{1} << kind;
}

constexpr char kLengthMessage[] =
    "Length argument must be greater than 0 and less than or equal to 512";
constexpr char kScaleMessage[] =
    "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";

// REPEAT with a constant count is sized exactly only up to this many bytes;
// a larger result keeps the text's size, as a computed count does, so that
// no filter text can make the checker reserve gigabytes.
constexpr std::int64_t kMaxRepeatEstimate = std::int64_t{1} << 20;

// Callers add sizes in 64 bits and narrow them here, so two large texts cannot wrap to a negative
// size.
std::int32_t ClampSize(std::int64_t size) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(size, 0, std::numeric_limits<std::int32_t>::max()));
}

bool IsIntegerType(std::uint8_t type) {
  return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

bool IsDateTimeType(std::uint8_t type) {
  return type == dtDate || type == dtTime || type == dtTimestamp;
}

// A timestamp is stored as an 8-byte double, a date or a time as a 4-byte integer, as
// ConvertDateText writes them.
std::int32_t NaturalDateSize(std::uint8_t type) {
  return type == dtTimestamp ? 8 : 4;
}

// The text of a string constant: its bytes up to the first 0 within its size.
std::string ConstantText(const TExpToken& node) {
  const auto* bytes = reinterpret_cast<const char*>(node.Value());
  // A negative size would turn into a huge length once made unsigned, so it counts as 0.
  const std::size_t limit = static_cast<std::size_t>(std::max(node.DataSize(), 0));
  const void* end = std::memchr(bytes, 0, limit);
  const std::size_t length =
      end == nullptr ? limit : static_cast<std::size_t>(static_cast<const char*>(end) - bytes);
  return std::string(bytes, length);
}

// An integer constant's value; false for anything else.
bool IntegerConstantValue(const TExpToken& node, std::int64_t& value) {
  // A NULL constant is refused too, so that its stored bytes are not taken for a number.
  if (node.Kind != nkConstantValue || node.IsNull) return false;
  switch (node.DataType) {
    case dtSmallInt:
      value = LoadNative<std::int16_t>(node.Value());
      return true;
    case dtWord:
      value = LoadNative<std::uint16_t>(node.Value());
      return true;
    case dtInteger:
      value = LoadNative<std::int32_t>(node.Value());
      return true;
    case dtLargeInt:
      value = LoadNative<std::int64_t>(node.Value());
      return true;
    default:
      return false;
  }
}

// Subtype and scale are cleared along with the type, so nothing of an earlier type stays on the
// node.
void SetType(TExpToken& node, std::uint8_t type, std::int32_t size) {
  node.DataType = type;
  node.SubType = 0;
  node.SetSize(size);
  node.Scale = 0;
}

// Copies only the type description; the node's own value and null flag are left alone.
void TypeLike(TExpToken& node, const TExpToken& source) {
  node.DataType = source.DataType;
  node.SubType = source.SubType;
  node.SetSize(source.DataSize());
  node.Scale = source.Scale;
}

// Typed like a text argument: a BLOB text gives a memo.
void TypeLikeText(TExpToken& node, const TExpToken& text) {
  node.DataType = text.DataType;
  node.SubType = text.DataType == dtBlob ? sbtMemo : text.SubType;
  node.SetSize(text.DataSize());
  node.Scale = 0;
}

// The sums: small integers widen one step, an untyped argument gives float;
// an auto-increment is no longer one once added up.
void TypeLikeSum(TExpToken& node, const TExpToken& argument) {
  switch (argument.DataType) {
    // Type 0 is the type of an untyped NULL; float gives the sum a definite type all the same.
    case 0:
      SetType(node, dtFloat, 8);
      return;
    case dtSmallInt:
    case dtWord:
      SetType(node, dtInteger, 4);
      return;
    case dtInteger:
      SetType(node, dtLargeInt, 8);
      return;
    default:
      TypeLike(node, argument);
      if (node.SubType == sbtAutoInc) node.SubType = 0;
      return;
  }
}

// Converts a date, time or timestamp text in place into that type's value;
// false when the text does not read as one.
bool ConvertDateText(TExpToken& node, std::uint8_t type) {
  // The text is copied out first because the value is later stored over the same buffer. When
  // parsing fails the node is still unchanged, so a caller can try another type on it.
  const std::string text = ConstantText(node);
  std::int32_t day = 0;
  std::int32_t ms = 0;
  switch (type) {
    case dtDate:
      if (!TryParseSqlDate(text, day)) return false;
      node.SetSize(4);
      StoreNative<std::int32_t>(node.Value(), day);
      break;
    case dtTime:
      if (!TryParseSqlTime(text, ms)) return false;
      node.SetSize(4);
      StoreNative<std::int32_t>(node.Value(), ms);
      break;
    case dtTimestamp:
      if (!TryParseSqlTimestamp(text, day, ms)) return false;
      node.SetSize(8);
      // Days and milliseconds are joined into one count of milliseconds: day 2 with 500 ms gives 2
      // * 86400000 + 500 = 172800500.
      StoreNative<double>(node.Value(), static_cast<double>(day) * 86'400'000.0 + ms);
      break;
    default:
      return false;
  }
  node.DataType = type;
  node.SubType = 0;
  node.Scale = 0;
  return true;
}

// A NULL literal takes a date or time type without a value.
void TypeNullLiteral(TExpToken& node, std::uint8_t type) {
  // The new size comes first, as the clearing below covers exactly that many bytes.
  node.SetSize(NaturalDateSize(type));
  std::memset(node.Value(), 0, static_cast<std::size_t>(node.DataSize()));
  node.DataType = type;
  node.SubType = 0;
  node.Scale = 0;
}

}  // namespace

TExpressionVerifier::TExpressionVerifier(TSafeObject* owner) : TExpressionErrorSettings(owner) {}

TExpressionVerifier::~TExpressionVerifier() = default;

void TExpressionVerifier::SetNameResolver(void* data, TNameResolver callback,
                                          TFunctionTableBinder* functionTables) {
  // The pointers are kept and used during later verification, so what they point to must live that
  // long. A null resolver leaves columns as they are, and a null binder leaves table functions
  // unbound.
  resolverData_ = data;
  resolver_ = callback;
  functionTables_ = functionTables;
}

// ---------------------------------------------------------------------------
// Walking the tree

void TExpressionVerifier::VerifyExpression(TExpToken& tree, bool wrapBooleans,
                                           bool allowNullOperands) {
  // The root has no parent, and WrapBooleanOperand reads that as a condition of its own, so a lone
  // boolean column can be wrapped as well.
  VerifyNode(tree, nullptr, wrapBooleans, allowNullOperands);
}

// Visits the children before the node, so operand types are final when the node is checked. A
// child that gets wrapped changes in place, which keeps the pointers its parent holds valid.
void TExpressionVerifier::VerifyNode(TExpToken& node, TExpToken* parent, bool wrapBooleans,
                                     bool allowNullOperands) {
  node.Parent = parent;
  if (node.Left() != nullptr) VerifyNode(*node.Left(), &node, wrapBooleans, allowNullOperands);
  if (node.Right() != nullptr) VerifyNode(*node.Right(), &node, wrapBooleans, allowNullOperands);
  for (int i = 0; i < node.ArgumentCount(); ++i) {
    if (TExpToken* argument = node.GetArgument(i)) {
      VerifyNode(*argument, &node, wrapBooleans, allowNullOperands);
    }
  }
  switch (node.Kind) {
    case nkUnaryOperator:
      VerifyUnary(node, allowNullOperands);
      break;
    case nkBinaryOperator:
    // A prepared text comparison (a received tree may hold one) is typed
    // as the comparison it came from: its operands must compare.
    case nkCompareOperator:
      VerifyBinary(node, allowNullOperands);
      break;
    case nkExtendedOperator:
      VerifyPredicate(node, allowNullOperands);
      break;
    case nkColumnName:
      // The resolver sees the column first, because the wrapping step decides by the column's
      // type.
      VerifyColumn(node);
      WrapBooleanOperand(node, parent, wrapBooleans);
      break;
    case nkConstantValue:
      WrapBooleanOperand(node, parent, wrapBooleans);
      break;
    case nkFunctionName:
      VerifyFunction(node, wrapBooleans, allowNullOperands);
      break;
    default:
      break;
  }
}

void TExpressionVerifier::VerifyUnary(TExpToken& node, bool allowNull) {
  // Checked before the operand is dereferenced below; CheckUnaryOperand then tests its type
  // against the operator.
  if (node.Left() == nullptr) RaiseExpected(node, "expression");
  CheckUnaryOperand(node, allowNull);
  const TExpToken& operand = *node.Left();
  node.DataType = UnaryResultType(node.Code, operand.DataType);
  node.SubType = UnaryResultSubtype(node.Code, operand.SubType);
  node.SetSize(operand.DataSize());
  node.Scale = operand.Scale;
}

void TExpressionVerifier::VerifyBinary(TExpToken& node, bool allowNull) {
  if (node.Left() == nullptr || node.Right() == nullptr) RaiseExpected(node, "expression");
  TExpToken& left = *node.Left();
  TExpToken& right = *node.Right();
  // Tried in both directions, since the constant may stand on either side. At most one call
  // changes anything: it needs a date type on one side and a text constant on the other. It must
  // come before the operand check, which would otherwise see a date against a text.
  CoerceDateConstant(left, right);
  CoerceDateConstant(right, left);
  CheckBinaryOperands(node.Code, left, right, allowNull);
  node.DataType = BinaryResultType(node.Code, left.DataType, right.DataType);
  node.SubType =
      BinaryResultSubtype(node.Code, left.DataType, left.SubType, right.DataType, right.SubType);
  const bool texts = (left.DataType == dtString || left.DataType == dtBlob) &&
                     (right.DataType == dtString || right.DataType == dtBlob);
  if (node.Code == ocAdd && texts) {
    // Text sizes include one closing byte, and the joined text needs only one of the two: 'abc'
    // with size 4 and 'de' with size 3 give 4 + 3 - 1 = 6.
    node.SetSize(ClampSize(std::int64_t{left.DataSize()} + right.DataSize() - 1));
    node.Scale = 0;
    return;
  }
  node.SetSize(ResultTypeSize(node.DataType, left.DataSize(), right.DataSize()));
  // Only a BCD result keeps a scale, the larger of the two: operands of scale 2 and 4 give 4.
  node.Scale = node.DataType == dtBcd ? std::max(left.Scale, right.Scale) : 0;
}

void TExpressionVerifier::VerifyPredicate(TExpToken& node, bool allowNull) {
  if (node.Code == pcLike || node.Code == pcNotLike) {
    CheckStringOperand(Argument(node, 0), allowNull);
    CheckStringOperand(Argument(node, 1), allowNull);
    // The third operand of LIKE is optional, so it is checked only when the node has a slot for
    // it.
    if (node.ArgumentCount() > 2) CheckStringOperand(Argument(node, 2), allowNull);
  } else if (node.List) {
    VerifyPackedList(node, allowNull);
  } else {
    // The tested value is checked against each other argument as if joined by "=". Constants are
    // converted towards its type only, so a date column in BETWEEN turns both text bounds into
    // dates.
    TExpToken& tested = Argument(node, 0);
    for (int i = 1; i < node.ArgumentCount(); ++i) {
      TExpToken& other = Argument(node, i);
      CoerceDateConstant(tested, other);
      CheckBinaryOperands(ocEqual, tested, other, allowNull);
    }
  }
  // The operands may be of any accepted type, but the predicate itself is a 2-byte boolean.
  SetType(node, dtBoolean, 2);
}

// Each packed item is checked as its node would be; a text read as a date
// changes the item, so the node then takes a list of the changed items (the
// list it held may be shared with copies made before).
void TExpressionVerifier::VerifyPackedList(TExpToken& node, bool allowNull) {
  TExpToken& tested = Argument(node, 0);
  // This refers to the list the node holds now, so node.List must not be replaced until the loop
  // is done.
  const TConstantList& list = *node.List;
  std::shared_ptr<TConstantList> changed;
  TExpToken item;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    list.Load(i, item);
    // A loaded item has no place in the tree, so it borrows the node's context for the checks.
    item.Query = node.Query;
    item.Owner = node.Owner;
    item.Parent = &node;
    const std::uint8_t type = item.DataType;
    const std::int32_t size = item.DataSize();
    CoerceDateConstant(tested, item);
    CheckBinaryOperands(ocEqual, tested, item, allowNull);
    // A conversion shows as a new type or size. At the first one, the items before it are copied
    // unchanged: if item 3 is the first to change, items 0 to 2 are copied and item 3 and those
    // after it are added as the loop goes on. A list without changes is never copied.
    if (!changed && (item.DataType != type || item.DataSize() != size)) {
      changed = std::make_shared<TConstantList>();
      TExpToken earlier;
      for (std::size_t j = 0; j < i; ++j) {
        list.Load(j, earlier);
        changed->Add(earlier);
      }
    }
    if (changed) changed->Add(item);
  }
  // Replacing the pointer leaves other holders of the old list with their unconverted items.
  if (changed) {
    changed->Trim();
    node.List = std::move(changed);
  }
}

void TExpressionVerifier::VerifyColumn(TExpToken& node) {
  // "*" names no single column, so it is not looked up.
  if (node.ColumnName == "*" || resolver_ == nullptr) return;
  if (!resolver_(resolverData_, node)) RaiseExpectedNodeKind(node, KindBit(nkColumnName));
}

void TExpressionVerifier::VerifyFunction(TExpToken& node, bool wrapBooleans, bool allowNull) {
  // These helpers fetch through Argument, so a missing argument raises an error before its type is
  // looked at. Only integerWhenPresent accepts an empty slot.
  const auto numeric = [&](int index) { CheckNumericOperand(Argument(node, index), allowNull); };
  const auto string = [&](int index) { CheckStringOperand(Argument(node, index), allowNull); };
  const auto integer = [&](int index) { CheckIntegerOperand(Argument(node, index), allowNull); };
  const auto integerWhenPresent = [&](int index) {
    if (node.GetArgument(index) != nullptr) integer(index);
  };
  switch (node.Code) {
    case fcSum:
    case fcRunSum:
      numeric(0);
      TypeLikeSum(node, Argument(node, 0));
      return;
    case fcAvg:
      // Unlike the sums, the average also goes through the check that admits dates, then takes its
      // type by the same widening rules.
      CheckNumericOrDateOperand(Argument(node, 0), allowNull);
      TypeLikeSum(node, Argument(node, 0));
      return;
    case fcCount:
      // The argument is not checked, as the count has the same type whatever is counted.
      SetType(node, dtInteger, 4);
      return;
    case fcMin:
    case fcMax: {
      const TExpToken& argument = Argument(node, 0);
      // Booleans order too (false before true), as their index keys do.
      if (argument.DataType != dtBoolean) CheckOrderedOperand(argument, allowNull);
      // An untyped NULL has no type to pass on, so the result falls back to float.
      if (argument.DataType == 0) {
        SetType(node, dtFloat, 8);
      } else {
        TypeLike(node, argument);
        if (node.SubType == sbtAutoInc) node.SubType = 0;
      }
      return;
    }
    case fcStdDev:
      numeric(0);
      SetType(node, dtFloat, 8);
      return;
    case fcUpper:
    case fcLower:
      string(0);
      TypeLikeText(node, Argument(node, 0));
      return;
    case fcSubstring:
      string(0);
      integer(1);
      integerWhenPresent(2);
      TypeLikeText(node, Argument(node, 0));
      return;
    case fcReplace:
      string(0);
      string(1);
      string(2);
      // The text being searched is argument 2, so the result is typed from it and not from the
      // first argument.
      TypeLikeText(node, Argument(node, 2));
      return;
    case fcPosition:
    case fcOccurs:
      string(0);
      string(1);
      SetType(node, dtInteger, 4);
      return;
    case fcLTrim:
    case fcRTrim:
    case fcAllTrim:
      string(0);
      string(1);
      // The result takes its type from the text, argument 1; argument 0 holds the characters to
      // trim.
      TypeLikeText(node, Argument(node, 1));
      return;
    case fcLength:
      string(0);
      SetType(node, dtInteger, 4);
      return;
    case fcLeft:
    case fcRight:
      string(0);
      integer(1);
      TypeLikeText(node, Argument(node, 0));
      return;
    case fcRepeat: {
      string(0);
      integer(1);
      const TExpToken& text = Argument(node, 0);
      TypeLikeText(node, text);
      std::int64_t count = 0;
      if (IntegerConstantValue(Argument(node, 1), count)) {
        count = std::max<std::int64_t>(count, 0);
        const std::int64_t each = std::max<std::int64_t>(text.DataSize() - 1, 0);
        // The division keeps the product below from overflowing. A text of size 4 has 3 bytes to
        // repeat, so the highest exact count is (1048576 - 1) / 3 = 349525, giving size 3 * 349525
        // + 1 = 1048576; one more and the size stays 4. With nothing to repeat, the size is 1 for
        // any count.
        if (each == 0 || count <= (kMaxRepeatEstimate - 1) / each) {
          node.SetSize(static_cast<std::int32_t>(each * count + 1));
        }
      }
      return;
    }
    case fcConcat: {
      string(0);
      string(1);
      const TExpToken& a = Argument(node, 0);
      const TExpToken& b = Argument(node, 1);
      // Typed and sized like the + operator on two texts, so both spellings of a join give the
      // same result type.
      node.DataType = BinaryResultType(ocAdd, a.DataType, b.DataType);
      node.SubType = BinaryResultSubtype(ocAdd, a.DataType, a.SubType, b.DataType, b.SubType);
      node.SetSize(ClampSize(std::int64_t{a.DataSize()} + b.DataSize() - 1));
      node.Scale = 0;
      return;
    }
    case fcCast: {
      const TExpToken& value = Argument(node, 0);
      // A NULL literal skips the check on the value's type.
      if (!(value.Kind == nkConstantValue && value.IsNull)) {
        CheckCastOperand(value, node, allowNull);
      }
      // The size must be set before wrapping, which moves the cast with its type into a copy and
      // turns this node into a comparison.
      SetCastSize(node);
      WrapBooleanOperand(node, node.Parent, wrapBooleans);
      return;
    }
    case fcYearsFromMSecs:
    case fcDaysFromMSecs:
    case fcHoursFromMSecs:
    case fcMinsFromMSecs:
    case fcSecsFromMSecs:
    case fcMSecsFromMSecs:
    case fcSign:
      numeric(0);
      SetType(node, dtInteger, 4);
      return;
    case fcIf:
      // Argument 0 is only the condition; the result type is worked out from argument 1 on.
      CheckConditionOperand(Argument(node, 0), allowNull);
      CommonArgumentType(node, 1, "IF", wrapBooleans);
      return;
    case fcCoalesce:
      CommonArgumentType(node, 0, "COALESCE", wrapBooleans);
      return;
    case fcIfNull:
      CommonArgumentType(node, 1, "IFNULL", wrapBooleans);
      return;
    case fcAbs:
    case fcRound:
    case fcTruncate:
      numeric(0);
      // ABS has no second argument, while for ROUND and TRUNCATE it is optional.
      if (node.Code != fcAbs) integerWhenPresent(1);
      TypeLike(node, Argument(node, 0));
      return;
    case fcMod: {
      integer(0);
      integer(1);
      // Shares the modulo operator's type rule, so the function and the operator agree on the
      // result.
      const std::uint8_t type =
          BinaryResultType(ocModulo, Argument(node, 0).DataType, Argument(node, 1).DataType);
      SetType(node, type, ResultTypeSize(type, 0, 0));
      return;
    }
    case fcACos:
    case fcASin:
    case fcATan:
    case fcCos:
    case fcCot:
    case fcDegrees:
    case fcExp:
    case fcLog:
    case fcLog10:
    case fcRadians:
    case fcSin:
    case fcSqrt:
    case fcTan:
      numeric(0);
      SetType(node, dtFloat, 8);
      return;
    case fcATan2:
    case fcPower:
      numeric(0);
      numeric(1);
      SetType(node, dtFloat, 8);
      return;
    case fcCeiling:
    case fcFloor:
      numeric(0);
      SetType(node, dtLargeInt, 8);
      return;
    case fcPi:
      SetType(node, dtFloat, 8);
      return;
    case fcRand:
      integerWhenPresent(0);
      SetType(node, dtFloat, 8);
      return;
    case fcTextSearch:
    case fcTextOccurs:
      string(0);
      string(1);
      ExpectColumnName(Argument(node, 1));
      if (node.Code == fcTextOccurs) {
        SetType(node, dtInteger, 4);
        return;
      }
      SetType(node, dtBoolean, 2);
      WrapBooleanOperand(node, node.Parent, wrapBooleans);
      return;
    case fcLastAutoInc:
    case fcIdentCurrent:
      string(0);
      // The table name is read while checking, before any row exists, so it has to be a constant.
      ExpectConstantValue(Argument(node, 0));
      BindFunctionTable(node);
      SetType(node, dtInteger, 4);
      return;
    case fcCustomFunction:
      VerifyCustomFunction(node, allowNull);
      WrapBooleanOperand(node, node.Parent, wrapBooleans);
      return;
    case fcNullIf: {
      // The common type is found while only the two compared arguments exist; the boolean slot
      // added below would otherwise take part in it. Wrapping is held back with false for the same
      // kind of reason: it moves the arguments into a copy, and the slot must move along with
      // them.
      CommonArgumentType(node, 0, "NULLIF", false);
      // Where the evaluator compares the two arguments.
      auto scratch = NewExpToken(nkConstantValue, 0, "");
      SetType(*scratch, dtBoolean, 2);
      scratch->Parent = &node;
      node.SetArgument(2, std::move(scratch));
      WrapBooleanOperand(node, node.Parent, wrapBooleans);
      return;
    }
    case fcCase:
      // Argument 1 has its type already, because children are verified before their parent.
      TypeLike(node, Argument(node, 1));
      return;
    case fcCaseWhenList:
      for (int i = 0; i < node.ArgumentCount(); ++i) {
        // The conditions are checked one by one; the list itself is given no type.
        CheckConditionOperand(Argument(node, i), allowNull);
      }
      return;
    case fcCaseResultList:
      // All results share one type, which the CASE node above then takes over.
      CommonArgumentType(node, 0, "CASE..THEN", wrapBooleans);
      return;
    default:
      if (node.Code >= fcExtractYear && node.Code <= fcExtractMSecond)
        VerifyExtract(node, allowNull);
      return;
  }
}

void TExpressionVerifier::VerifyExtract(TExpToken& node, bool allowNull) {
  TExpToken& value = Argument(node, 0);
  if (value.Kind == nkConstantValue && value.DataType == dtString) {
    if (value.IsNull) {
      // A NULL text could be any of the three types; it is given the date type.
      TypeNullLiteral(value, dtDate);
    } else if (!ConvertDateText(value, dtDate) && !ConvertDateText(value, dtTime) &&
               !ConvertDateText(value, dtTimestamp)) {
      RaiseExpectedTypes(value, kDateTimeCheck);
    }
  }
  CheckDateTimeOperand(value, allowNull);
  SetType(node, dtInteger, 4);
}

void TExpressionVerifier::VerifyCustomFunction(TExpToken& node, bool allowNull) {
  const TCustomFunctionEntry* entry = GetDataEngine().FindCustomFunction(node.Text);
  if (entry == nullptr) RaiseExpectedNodeKind(node, KindBit(nkFunctionName));
  // Only positions present both in the call and in the declared parameters are compared.
  const int count = std::min(node.ArgumentCount(), static_cast<int>(entry->Params.size()));
  for (int i = 0; i < count; ++i) {
    const TExpToken& argument = Argument(node, i);
    // A temporary token carries the declared type so that the ordinary comparison rules can judge
    // the argument. It borrows the argument's text and position, which makes an error point into
    // the call.
    TExpToken parameter;
    parameter.Text = argument.Text;
    parameter.DataType = entry->Params[static_cast<std::size_t>(i)].DataType;
    parameter.SubType = entry->Params[static_cast<std::size_t>(i)].SubType;
    parameter.Line = argument.Line;
    parameter.Column = argument.Column;
    CheckComparisonOperands(parameter, argument, allowNull);
  }
}

void TExpressionVerifier::BindFunctionTable(TExpToken& node) const {
  // A call that already has an owner is left alone, so verifying it again does not add its table
  // twice.
  if (node.Owner != nullptr || functionTables_ == nullptr) return;
  const TExpToken& name = Argument(node, 0);
  // A NULL name names no table; the call stays unbound and gives NULL.
  if (name.IsNull || name.DataType != dtString) return;
  node.Owner = functionTables_->AddFunctionTable(ConstantText(name));
}

TExpToken& TExpressionVerifier::Argument(const TExpToken& node, int index) const {
  TExpToken* argument = node.GetArgument(index);
  // Raising here lets callers use the reference without a null test; the error points at the
  // parent, since a missing argument has no position.
  if (argument == nullptr) RaiseExpected(node, "expression");
  return *argument;
}

// ---------------------------------------------------------------------------
// Operand checks

void TExpressionVerifier::CheckOperand(const TExpToken& node, const TTypeCheck& check,
                                       bool allowNull) const {
  // The typed checks below come through here, so allowNull has one meaning for all of them.
  if (!check.Passes(node.DataType, node.SubType, allowNull)) RaiseExpectedTypes(node, check);
}

void TExpressionVerifier::CheckUnaryOperand(const TExpToken& node, bool allowNull) const {
  if (node.Left() == nullptr) RaiseExpected(node, "expression");
  // NOT needs a boolean; the other unary operators need a number.
  CheckOperand(*node.Left(), node.Code == ocNot ? kBoolCheck : kNumericCheck, allowNull);
}

void TExpressionVerifier::CheckBinaryOperands(TExpCode code, const TExpToken& left,
                                              const TExpToken& right, bool allowNull) const {
  // An operator without an entry in the left table is not checked at all.
  const TTypeCheck* leftCheck = BinaryLeftCheck(code);
  if (leftCheck == nullptr) return;
  CheckOperand(left, *leftCheck, allowNull);
  // An untyped NULL on the left says nothing of the right; the right must at
  // least be something the operator takes, or NULL OR 'text' would pass.
  if (left.DataType == 0) {
    CheckOperand(right, *leftCheck, allowNull);
    return;
  }
  // The left type selects a row, and the right type then selects the check within it. Without a
  // row for the left type, the right operand is accepted unchecked.
  const TRightOperandRow* row =
      FindRightOperandRow(BinaryRightOperandRows(), code, left.DataType, left.SubType);
  if (row == nullptr) return;
  CheckOperand(right, RightCheckOf(*row, right.DataType, right.SubType), allowNull);
}

void TExpressionVerifier::CheckComparisonOperands(const TExpToken& left, const TExpToken& right,
                                                  bool allowNull) const {
  CheckOperand(left, kAllCheck, allowNull);
  // Comparison has its own table, searched with code 0. It serves arguments that must be
  // compatible although no operator joins them, as in COALESCE or a custom function call.
  const TRightOperandRow* row =
      FindRightOperandRow(ComparisonRightOperandRows(), 0, left.DataType, left.SubType);
  if (row == nullptr) return;
  CheckOperand(right, RightCheckOf(*row, right.DataType, right.SubType), allowNull);
}

void TExpressionVerifier::CheckCastOperand(const TExpToken& value, const TExpToken& target,
                                           bool allowNull) const {
  // The target type is tested first, and its error points at the cast and not at the value. A
  // target without a value check accepts a value of any type.
  if (!kAllCheck.First.Types.Contains(target.DataType)) RaiseExpectedTypes(target, kAllCheck);
  if (const TTypeCheck* check = CastValueCheck(target.DataType)) {
    CheckOperand(value, *check, allowNull);
  }
}

void TExpressionVerifier::CheckStringOperand(const TExpToken& node, bool allowNull) const {
  // Whatever is not a string, an untyped NULL included, is held to the memo check.
  CheckOperand(node, node.DataType == dtString ? kStrCheck : kMemoCheck, allowNull);
}

void TExpressionVerifier::CheckBlobOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kBlobCheck, allowNull);
}

void TExpressionVerifier::CheckOrderedOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kOrderedCheck, allowNull);
}

void TExpressionVerifier::CheckConditionOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kConditionCheck, allowNull);
}

void TExpressionVerifier::CheckNumericOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kNumericCheck, allowNull);
}

void TExpressionVerifier::CheckNumericOrDateOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kNumericOrDateCheck, allowNull);
}

void TExpressionVerifier::CheckIntegerOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kIntegerCheck, allowNull);
}

void TExpressionVerifier::CheckDateTimeOperand(const TExpToken& node, bool allowNull) const {
  CheckOperand(node, kDateTimeCheck, allowNull);
}

// ---------------------------------------------------------------------------
// Sizes, common types, literals, wrapping

std::int64_t TExpressionVerifier::CastArgumentValue(const TExpToken& node, int index,
                                                    std::string_view message) const {
  const TExpToken& argument = Argument(node, index);
  // NULL is refused whatever the caller allows, since a length or scale needs an actual number.
  CheckIntegerOperand(argument, false);
  std::int64_t value = 0;
  // Only a constant has a value here; anything else is out of range.
  if (!IntegerConstantValue(argument, value))
    RaiseErrorAtEnd(index == 2 ? argument : node, message);
  return value;
}

void TExpressionVerifier::SetCastSize(TExpToken& node) const {
  const auto sizeOfValue = [&]() -> std::int32_t {
    const TExpToken* value = node.GetArgument(0);
    // Without an argument or a usable size of its own, the value counts as 10 bytes.
    return value == nullptr || value->DataSize() <= 0 ? 10 : value->DataSize();
  };
  const auto lengthInRange = [&](std::int64_t bytes) {
    if (bytes < 1 || bytes > kMaxCastLength) RaiseErrorAtEnd(node, kLengthMessage);
  };
  switch (node.DataType) {
    case dtString:
      node.Scale = 0;
      // A GUID text has a fixed size, so a length argument is not consulted.
      if (node.SubType == sbtGuid) {
        node.SetSize(39);
      } else if (node.GetArgument(1) != nullptr) {
        const std::int64_t length = CastArgumentValue(node, 1, kLengthMessage);
        // Wide characters take two bytes each; the limit holds for the
        // bytes, checked on the count so that no count overflows.
        const std::int64_t perCharacter = node.SubType == sbtWideChar ? 2 : 1;
        // Dividing the limit avoids multiplying an unchecked count. A length of 20 gives 20 bytes
        // and size 21 for plain text, and 40 bytes and size 41 for wide text.
        if (length < 1 || length > kMaxCastLength / perCharacter) {
          RaiseErrorAtEnd(node, kLengthMessage);
        }
        const std::int64_t bytes = perCharacter * length;
        node.SetSize(static_cast<std::int32_t>(bytes + 1));
      } else {
        node.SetSize(sizeOfValue());
      }
      return;
    case dtDate:
    case dtInteger:
    case dtTime:
      node.SetSize(4);
      break;
    case dtBlob:
      node.SetSize(node.GetArgument(0) == nullptr ? 8 : node.GetArgument(0)->DataSize());
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      node.SetSize(2);
      break;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      node.SetSize(8);
      break;
    case dtBcd:
      node.SetSize(34);
      // Without a scale argument the node keeps the scale it already has, which is why this case
      // returns before the reset at the end.
      if (node.GetArgument(2) != nullptr) {
        const std::int64_t scale = CastArgumentValue(node, 2, kScaleMessage);
        if (scale < 0 || scale > kMaxCastScale) RaiseErrorAtEnd(Argument(node, 2), kScaleMessage);
        node.Scale = static_cast<std::uint8_t>(scale);
      }
      return;
    case dtBytes:
    case dtVarBytes:
      node.Scale = 0;
      if (node.GetArgument(1) != nullptr) {
        const std::int64_t length = CastArgumentValue(node, 1, kLengthMessage);
        lengthInRange(length);
        // Byte values have no closing byte, so the length is the size, without the + 1 that texts
        // get.
        node.SetSize(static_cast<std::int32_t>(length));
      } else {
        node.SetSize(sizeOfValue());
      }
      return;
    default:
      break;
  }
  // Reached by the fixed-size types and the BLOB, none of which has a scale; the cases that
  // returned earlier have dealt with theirs.
  node.Scale = 0;
}

void TExpressionVerifier::CommonArgumentType(TExpToken& node, int firstIndex, std::string_view name,
                                             bool wrapBooleans) {
  const int count = node.ArgumentCount();
  const TExpToken& first = Argument(node, firstIndex);
  bool anyValue = false;
  for (int i = firstIndex; i < count && !anyValue; ++i) {
    // One argument that is not a NULL literal is enough. COALESCE(NULL, NULL) is refused, as
    // nothing in it suggests a type.
    anyValue = !Argument(node, i).IsNull;
  }
  if (!anyValue) {
    RaiseErrorAtEnd(first, "At least one of the " + std::string(name) + " expression " +
                               "arguments must be a non-NULL value");
  }
  // Neighbours are compared pairwise: for a, b, c the pairs are a with b and b with c. NULL passes
  // here even when the caller forbids NULL operands, since these functions exist to handle it.
  for (int i = firstIndex; i + 1 < count; ++i) {
    TExpToken& a = Argument(node, i);
    TExpToken& b = Argument(node, i + 1);
    CoerceDateConstant(a, b);
    CoerceDateConstant(b, a);
    CheckComparisonOperands(a, b, true);
  }
  // Read only after the loop above, which may have turned the first argument from a text into a
  // date.
  std::uint8_t type = first.DataType;
  std::uint8_t subtype = first.SubType;
  std::int32_t size = first.DataSize();
  std::uint8_t scale = first.Scale;
  // Type, subtype, size and scale are taken over together from one argument, so they fit each
  // other. A smallint of 2 bytes followed by an integer of 4 gives integer; a largeint followed by
  // a float, both 8 bytes, gives float. On a tie without such a rule the earlier argument stays.
  for (int i = firstIndex + 1; i < count; ++i) {
    const TExpToken& argument = Argument(node, i);
    // Size alone would let a largeint hide a float of equal size and drop
    // its fraction: a float or BCD also replaces an integer it can hold.
    const bool widens = argument.DataSize() > size || argument.Scale > scale ||
                        ((argument.DataType == dtFloat || argument.DataType == dtBcd) &&
                         IsIntegerType(type) && argument.DataSize() >= size);
    if (!widens) continue;
    type = argument.DataType;
    subtype = argument.SubType;
    size = argument.DataSize();
    scale = argument.Scale;
  }
  node.DataType = type;
  node.SubType = subtype;
  node.SetSize(size);
  node.Scale = scale;
  WrapBooleanOperand(node, node.Parent, wrapBooleans);
}

void TExpressionVerifier::CoerceDateConstant(const TExpToken& reference, TExpToken& literal) const {
  // Only constants are converted: a text column next to a date column is left to the operand
  // check.
  if (!IsDateTimeType(reference.DataType)) return;
  if (literal.Kind != nkConstantValue || literal.DataType != dtString) return;
  // '' is NULL: it takes the type and stays NULL, so "= ''" tests for NULL.
  if (literal.IsNull) {
    TypeNullLiteral(literal, reference.DataType);
    return;
  }
  // A text that does not read as the reference's type is an error here and does not stay a text.
  if (!ConvertDateText(literal, reference.DataType)) RaiseExpectedTypes(literal, kDateTimeCheck);
}

void TExpressionVerifier::WrapBooleanOperand(TExpToken& node, const TExpToken* parent,
                                             bool wrapBooleans) const {
  if (!wrapBooleans) return;
  // Integers are wrapped along with booleans, so an integer used as a condition also becomes a
  // comparison with TRUE.
  if (node.DataType != dtBoolean && !IsIntegerType(node.DataType)) return;
  // Only the root and operands of NOT, AND and OR stand as conditions. "NOT flag" becomes "NOT
  // flag = TRUE" as a tree, while the operands of "a = b" stay as they are.
  if (parent != nullptr &&
      !((parent->Kind == nkUnaryOperator && parent->Code == ocNot) ||
        (parent->Kind == nkBinaryOperator && (parent->Code == ocAnd || parent->Code == ocOr)))) {
    return;
  }
  // The node keeps its place in its parent; a copy of it, with its children,
  // becomes the left operand.
  auto copy = NewExpToken(node.Kind, node.Code, node.Text);
  copy->Assign(node);
  // Children are moved, not duplicated, so each keeps a single owner and pointers to them stay
  // valid.
  copy->SetLeft(node.TakeLeft());
  copy->SetRight(node.TakeRight());
  for (int i = 0; i < node.ArgumentCount(); ++i) copy->SetArgument(i, node.TakeArgument(i));
  node.ClearArguments();
  // The moved children still name the old node as their parent, so the links are set to the copy.
  if (copy->Left() != nullptr) copy->Left()->Parent = copy.get();
  if (copy->Right() != nullptr) copy->Right()->Parent = copy.get();
  for (int i = 0; i < copy->ArgumentCount(); ++i) {
    if (TExpToken* argument = copy->GetArgument(i)) argument->Parent = copy.get();
  }
  // The walk has already left the children when wrapping happens, so the copy is not visited again
  // and cannot be wrapped twice.
  copy->Parent = &node;

  auto constant = NewExpToken(nkConstantValue, 0, "TRUE");
  constant->SetBooleanValue(true);
  constant->Query = node.Query;
  constant->Parent = &node;

  // From here the node is the comparison. What tied it to a column or table is cleared, because
  // the copy now stands for that operand.
  node.Kind = nkBinaryOperator;
  node.Code = ocEqual;
  node.Text = "=";
  node.ColumnName.clear();
  node.TableQualifier.clear();
  node.FieldNumber = 0;
  node.Owner = nullptr;
  node.IsNull = false;
  // The copy took the old type above, so overwriting it here loses nothing.
  SetType(node, dtBoolean, 2);
  node.SetLeft(std::move(copy));
  node.SetRight(std::move(constant));
}

// ---------------------------------------------------------------------------
// Node kinds and errors

void TExpressionVerifier::ExpectColumnName(const TExpToken& node) const {
  if (node.Kind != nkColumnName) RaiseExpectedNodeKind(node, KindBit(nkColumnName));
}

void TExpressionVerifier::ExpectConstantValue(const TExpToken& node) const {
  if (node.Kind != nkConstantValue) RaiseExpectedNodeKind(node, KindBit(nkConstantValue));
}

void TExpressionVerifier::ExpectColumnOrConstant(const TExpToken& node) const {
  if (node.Kind != nkColumnName && node.Kind != nkConstantValue) {
    RaiseExpectedNodeKind(node, KindBit(nkColumnName) | KindBit(nkConstantValue));
  }
}

void TExpressionVerifier::RaiseExpectedTypes(const TExpToken& node, const TTypeCheck& check) const {
  RaiseExpected(node, ExpectedTypesText(check));
}

void TExpressionVerifier::RaiseExpected(const TExpToken& node, std::string_view item) const {
  // The message quotes the node's own text and points at the node itself, unlike RaiseErrorAtEnd.
  RaiseErrorAt("Expected " + std::string(item) + " but instead found " + node.Text, node.Line,
               node.Column);
}

void TExpressionVerifier::RaiseExpectedNodeKind(const TExpToken& node,
                                                std::uint32_t kindMask) const {
  RaiseExpected(node, NodeKindsText(kindMask));
}

void TExpressionVerifier::RaiseErrorAt(std::string_view message, std::int32_t line,
                                       std::int32_t column) const {
  // The raising helpers of this class end here. Callers count on it not returning: Argument, for
  // one, dereferences its pointer right after a failed test.
  RaiseExpressionError(message, line, column);
}

void TExpressionVerifier::RaiseErrorAtEnd(const TExpToken& node, std::string_view message) const {
  // The cast only satisfies the parameter type; the node is just read for its position. If no node
  // with a position is found, the given node's own line and column are used.
  const TExpToken* last = LastPositionedNode(const_cast<TExpToken*>(&node));
  if (last == nullptr) last = &node;
  RaiseErrorAt(message, last->Line, last->Column);
}

}  // namespace korvel
