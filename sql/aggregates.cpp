// Running values of the aggregates and their final values.

#include "sql/aggregates.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "foundation/native_value.h"

namespace korvel {

namespace {

// Folds the values of a group into a running state and turns that state into one typed result
// node. For sums and averages Add picks the accumulator by the result type: currency units for
// BCD, 64-bit integers for the integer class, doubles otherwise; MIN and MAX keep the winning
// value's bytes. Merge joins two partial states, AddToRunningTotal feeds a group's sums into a
// total, and Finish reads the state without changing it. The count ties them together: it is the
// divisor of an average and the sign that there is a value to report.
bool IsIntegerClass(std::uint8_t type) {
  switch (type) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtDate:
    case dtTime:
    case dtBoolean:
      return true;
    default:
      return false;
  }
}

// Fractions are cut toward zero, so a float of 2.9 gives 2 and a BCD of 2.9999 (29999 in currency
// units) also gives 2. A type outside the list counts as 0 instead of failing.
std::int64_t AsInt64(const TExpToken& node) {
  const std::uint8_t* v = node.Value();
  switch (node.DataType) {
    case dtSmallInt: return LoadNative<std::int16_t>(v);
    case dtWord:
    case dtBoolean: return LoadNative<std::uint16_t>(v);
    case dtInteger:
    case dtDate:
    case dtTime: return LoadNative<std::int32_t>(v);
    case dtLargeInt: return LoadNative<std::int64_t>(v);
    case dtFloat:
    case dtTimestamp: return static_cast<std::int64_t>(LoadNative<double>(v));
    case dtBcd: return BcdToCurrency(LoadBcd(v)) / 10000;
    default: return 0;
  }
}

// BCD values enter sums as currency (value x 10000).
std::int64_t AsCurrency(const TExpToken& node) {
  if (node.DataType == dtBcd) return BcdToCurrency(LoadBcd(node.Value()));
  if (node.DataType == dtFloat || node.DataType == dtTimestamp) {
    // Rounded, not cut, because a decimal such as 1.15 has no exact double and its product may
    // land just below 11500.
    return std::llround(LoadNative<double>(node.Value()) * 10000.0);
  }
  return AsInt64(node) * 10000;
}

// The integer class goes through AsInt64, so a 64-bit integer beyond 2^53 may lose its low digits
// here.
double AsDouble(const TExpToken& node) {
  switch (node.DataType) {
    case dtFloat:
    case dtTimestamp: return LoadNative<double>(node.Value());
    case dtBcd: return static_cast<double>(BcdToCurrency(LoadBcd(node.Value()))) / 10000.0;
    default: return static_cast<double>(AsInt64(node));
  }
}

// The size is set before the copy so that the node has taken on the new length when its bytes are
// written. SubType and IsNull are reset because the node may still carry an earlier value.
void SetNodeBytes(TExpToken& node, std::uint8_t type, std::uint8_t scale, const void* bytes,
                  std::int32_t size) {
  node.DataType = type;
  node.SubType = 0;
  node.Scale = scale;
  node.IsNull = false;
  node.SetSize(size);
  std::memcpy(node.Value(), bytes, static_cast<std::size_t>(size));
}

template <class T>
void SetNodeNative(TExpToken& node, std::uint8_t type, std::uint8_t scale, T value) {
  SetNodeBytes(node, type, scale, &value, static_cast<std::int32_t>(sizeof(T)));
}

// An integer total at the result type (narrower types wrap as their adds
// would).
void SetNodeInteger(TExpToken& node, std::uint8_t type, std::int64_t value) {
  switch (type) {
    // For example, a total of 70000 is stored as 4464 (70000 - 65536).
    case dtSmallInt: SetNodeNative(node, type, 0, static_cast<std::int16_t>(value)); return;
    case dtWord:
    case dtBoolean: SetNodeNative(node, type, 0, static_cast<std::uint16_t>(value)); return;
    case dtLargeInt: SetNodeNative(node, type, 0, value); return;
    default: SetNodeNative(node, type, 0, static_cast<std::int32_t>(value)); return;
  }
}

// The currency amount is in units of 1/10000; scale goes both into the BCD conversion and onto the
// node.
void SetNodeCurrency(TExpToken& node, std::uint8_t scale, std::int64_t currency) {
  TBcd bcd{};
  CurrencyToBcd(scale, bcd, currency);
  SetNodeBytes(node, dtBcd, scale, &bcd, static_cast<std::int32_t>(sizeof(TBcd)));
}

void SetNodeNull(TExpToken& node, std::uint8_t type, std::uint8_t scale) {
  node.DataType = type;
  node.SubType = 0;
  node.Scale = scale;
  node.SetSize(0);
  node.IsNull = true;
}

// Integer division rounded half away from zero.
std::int64_t RoundedQuotient(std::int64_t sum, std::int64_t count) {
  // Division cuts toward zero and the remainder takes the sign of the sum. For 10001 over 2, q is
  // 5000 and r is 1; twice 1 reaches 2, so the result is 5001, and -10001 gives -5001. The count
  // must be above zero; a divisor of 1 leaves no remainder and returns the sum as it is.
  const std::int64_t q = sum / count;
  const std::int64_t r = sum % count;
  if (2 * (r < 0 ? -r : r) >= count) return q + (sum < 0 ? -1 : 1);
  return q;
}

std::size_t ValueSize(const TExpToken& value) {
  if (value.DataType == dtString) {
    // The text and its terminator, never past the value's size (an empty
    // value reads as a lone terminator).
    const auto* text = reinterpret_cast<const char*>(value.Value());
    const auto size = static_cast<std::size_t>(std::max(value.DataSize(), 0));
    const std::size_t length = strnlen(text, size);
    // "abc" in a value of size 10 gives 4, the terminator included; three characters filling a
    // size of 3 give 3.
    return length < size ? length + 1 : std::max<std::size_t>(size, 1);
  }
  return static_cast<std::size_t>(std::max(value.DataSize(), 0));
}

}  // namespace

// Both values must be of the given type, since each is read at that type's width. The size matters
// only in the default case, which compares raw bytes; strings are read up to their terminator.
int CompareTypedValues(std::uint8_t type, const std::uint8_t* a, const std::uint8_t* b,
                       std::size_t size, std::uint32_t locale) {
  // Uses only less-than, so a NaN compares as equal to everything and never displaces a kept MIN
  // or MAX.
  const auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (type) {
    case dtString:
      return LocaleCompareText(locale, reinterpret_cast<const char*>(a),
                               reinterpret_cast<const char*>(b), false);
    case dtSmallInt: return order(LoadNative<std::int16_t>(a), LoadNative<std::int16_t>(b));
    case dtWord: return order(LoadNative<std::uint16_t>(a), LoadNative<std::uint16_t>(b));
    case dtBoolean:
      // Any nonzero word is true, so 1 and 65535 are equal.
      return order(LoadNative<std::uint16_t>(a) != 0, LoadNative<std::uint16_t>(b) != 0);
    case dtInteger:
    case dtDate:
    case dtTime: return order(LoadNative<std::int32_t>(a), LoadNative<std::int32_t>(b));
    case dtLargeInt: return order(LoadNative<std::int64_t>(a), LoadNative<std::int64_t>(b));
    case dtFloat:
    case dtTimestamp: return order(LoadNative<double>(a), LoadNative<double>(b));
    case dtBcd: {
      std::int64_t x = 0;
      std::int64_t y = 0;
      // Currency is compared first because it is exact. If either value does not convert, both are
      // compared as doubles, so the two sides are never in different units.
      if (TryBcdToCurrency(LoadBcd(a), x) && TryBcdToCurrency(LoadBcd(b), y)) return order(x, y);
      double dx = 0;
      double dy = 0;
      (void)TryBcdToDouble(LoadBcd(a), dx);
      (void)TryBcdToDouble(LoadBcd(b), dy);
      return order(dx, dy);
    }
    default: {
      const int c = size == 0 ? 0 : std::memcmp(a, b, size);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

TAggregateValue::TAggregateValue(TAggregateKind kind, std::uint8_t resultType,
                                 std::uint8_t resultScale, std::uint32_t locale)
    : kind_(kind), resultType_(resultType), resultScale_(resultScale), locale_(locale) {}

// The value's own type decides how it is read, the result type which sum it enters. COUNT of an
// expression reaches the default case and only raises the count.
void TAggregateValue::Add(const TExpToken& value) {
  if (value.IsNull) return;
  switch (kind_) {
    case TAggregateKind::kSum:
    case TAggregateKind::kRunSum:
    case TAggregateKind::kAvg:
      if (resultType_ == dtBcd) {
        intSum_ += AsCurrency(value);
      } else if (IsIntegerClass(resultType_)) {
        intSum_ += AsInt64(value);
      } else {
        floatSum_ += AsDouble(value);
      }
      break;
    case TAggregateKind::kStdDev: {
      const double x = AsDouble(value);
      floatSum_ += x;
      // The sum and the sum of squares are enough for the deviation, so no values need to be kept
      // and partial states can simply be added.
      squareSum_ += x * x;
      break;
    }
    case TAggregateKind::kMin:
    case TAggregateKind::kMax: {
      const std::size_t size = ValueSize(value);
      if (count_ > 0) {
        // The shorter length keeps a raw byte comparison inside both buffers.
        const int c = CompareTypedValues(value.DataType, value.Value(), extreme_.data(),
                                         std::min(size, extreme_.size()), locale_);
        const bool replace = kind_ == TAggregateKind::kMin ? c < 0 : c > 0;
        // This leaves the switch, not the method: a value that loses is still counted below.
        if (!replace) break;
      }
      extreme_.assign(value.Value(), value.Value() + size);
      extremeType_ = value.DataType;
      break;
    }
    default:
      break;
  }
  ++count_;
}

// The other value must be of the same kind and result type, since its sums are added field by
// field. An empty one changes nothing.
void TAggregateValue::Merge(const TAggregateValue& other) {
  if (other.count_ == 0) return;
  if (kind_ == TAggregateKind::kMin || kind_ == TAggregateKind::kMax) {
    TExpToken value;
    SetNodeBytes(value, other.extremeType_, resultScale_, other.extreme_.data(),
                 static_cast<std::int32_t>(other.extreme_.size()));
    const std::int64_t before = count_;
    Add(value);
    // Add counted the other side's extreme as one value. Merging a count of 5 into a count of 3
    // must give 8, not 4, so the count is set again.
    count_ = before + other.count_;
    return;
  }
  count_ += other.count_;
  intSum_ += other.intSum_;
  floatSum_ += other.floatSum_;
  squareSum_ += other.squareSum_;
}

// Works on the total passed in and leaves this group's own state alone. Groups summing to 10, NULL
// and 5 give running totals of 10, 10 and 15; until a first value arrives the total finishes as
// NULL. The squares are left out because RUNSUM does not read them.
void TAggregateValue::AddToRunningTotal(TAggregateValue& total) const {
  if (count_ == 0) return;
  total.count_ += count_;
  total.intSum_ += intSum_;
  total.floatSum_ += floatSum_;
}

void TAggregateValue::Finish(TExpToken& node) const {
  // Handled before the test for an empty state, since a count of 0 is a result and not NULL. A
  // result type of 0 falls back to a 32-bit integer.
  if (kind_ == TAggregateKind::kCount) {
    SetNodeInteger(node, resultType_ == 0 ? dtInteger : resultType_, count_);
    return;
  }
  if (count_ == 0) {
    SetNodeNull(node, resultType_, resultScale_);
    return;
  }
  switch (kind_) {
    case TAggregateKind::kSum:
    case TAggregateKind::kRunSum:
    case TAggregateKind::kAvg: {
      // Cannot be zero, as an empty state has already returned.
      const std::int64_t divisor = kind_ == TAggregateKind::kAvg ? count_ : 1;
      if (resultType_ == dtBcd) {
        SetNodeCurrency(node, resultScale_, RoundedQuotient(intSum_, divisor));
      } else if (IsIntegerClass(resultType_)) {
        SetNodeInteger(node, resultType_, intSum_ / divisor);
      } else {
        SetNodeNative(node, resultType_, resultScale_, floatSum_ / static_cast<double>(divisor));
      }
      return;
    }
    case TAggregateKind::kStdDev: {
      double result = 0;
      if (count_ > 1) {
        const double n = static_cast<double>(count_);
        // Rounding can leave the difference a hair below zero.
        const double spread = std::max(squareSum_ - floatSum_ * floatSum_ / n, 0.0);
        // For 2 and 4 the sum is 6 and the squares add up to 20; 20 - 36 / 2 leaves 2, and 2 / 1
        // gives a deviation of about 1.414.
        result = std::sqrt(spread / (n - 1));
      }
      SetNodeNative(node, dtFloat, 0, result);
      return;
    }
    case TAggregateKind::kMin:
    case TAggregateKind::kMax:
      // The type comes from the kept value, not from the result type, because the bytes are in
      // that value's form.
      SetNodeBytes(node, extremeType_, resultScale_, extreme_.data(),
                   static_cast<std::int32_t>(extreme_.size()));
      return;
    default:
      SetNodeNull(node, resultType_, resultScale_);
      return;
  }
}

void TAggregateValue::CheckInvariants() const {
  if (count_ < 0) throw std::logic_error("aggregate: negative count");
  const bool extremeKind = kind_ == TAggregateKind::kMin || kind_ == TAggregateKind::kMax;
  if (extremeKind && (count_ > 0) != !extreme_.empty()) {
    throw std::logic_error("aggregate: MIN/MAX value without a count or a count without value");
  }
  if (kind_ == TAggregateKind::kStdDev && squareSum_ < 0) {
    throw std::logic_error("aggregate: negative sum of squares");
  }
}

}  // namespace korvel
