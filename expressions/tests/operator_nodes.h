#pragma once

// Value nodes for the operator tests: operands of each type and result nodes
// of a given type and size, with readers for what the operators write.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "expressions/exp_token.h"
#include "foundation/native_value.h"

namespace korvel::testing_nodes {

inline TExpTokenPtr Node(TDataType type, std::int32_t size, TDataSubtype subtype = 0) {
  auto node = NewExpToken(nkConstantValue, 0, "");
  node->DataType = type;
  node->SubType = subtype;
  node->SetSize(size);
  return node;
}

// Operands. Every value is written at the type's width.
inline TExpTokenPtr Int16(TDataType type, std::int64_t v, TDataSubtype subtype = 0) {
  auto n = Node(type, 2, subtype);
  StoreNative(n->Value(), static_cast<std::uint16_t>(v));
  return n;
}
inline TExpTokenPtr SmallInt(std::int64_t v) { return Int16(dtSmallInt, v); }
inline TExpTokenPtr Word(std::int64_t v) { return Int16(dtWord, v); }
inline TExpTokenPtr Boolean(std::int64_t v) { return Int16(dtBoolean, v); }
inline TExpTokenPtr Int32(TDataType type, std::int64_t v, TDataSubtype subtype = 0) {
  auto n = Node(type, 4, subtype);
  StoreNative(n->Value(), static_cast<std::uint32_t>(v));
  return n;
}
inline TExpTokenPtr Integer(std::int64_t v) { return Int32(dtInteger, v); }
inline TExpTokenPtr Date(std::int64_t day) { return Int32(dtDate, day); }
inline TExpTokenPtr Time(std::int64_t ms) { return Int32(dtTime, ms); }
inline TExpTokenPtr LargeInt(std::int64_t v) {
  auto n = Node(dtLargeInt, 8);
  StoreNative(n->Value(), v);
  return n;
}
inline TExpTokenPtr Double(TDataType type, double v, TDataSubtype subtype = 0) {
  auto n = Node(type, 8, subtype);
  StoreNative(n->Value(), v);
  return n;
}
inline TExpTokenPtr Float(double v) { return Double(dtFloat, v); }
inline TExpTokenPtr Timestamp(double ms) { return Double(dtTimestamp, ms); }

// A BCD from decimal text ("-1.23456"); the node's scale is the text's places
// unless given.
inline TBcd BcdOf(std::string_view text) {
  TBcd bcd;
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::string digits;
  std::uint8_t places = 0;
  bool fraction = false;
  for (char c : text) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    digits.push_back(c);
    if (fraction) ++places;
  }
  bcd.Precision = 32;
  bcd.SignSpecialPlaces = static_cast<std::uint8_t>(places | (negative ? 0x80 : 0));
  const std::size_t pad = 32 - digits.size();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t p = pad + i;
    const auto d = static_cast<std::uint8_t>(digits[i] - '0');
    bcd.Fraction[p / 2] |= static_cast<std::uint8_t>(p % 2 == 0 ? d << 4 : d);
  }
  return bcd;
}
inline TExpTokenPtr Bcd(std::string_view text, int scale = -1) {
  const TBcd bcd = BcdOf(text);
  auto n = Node(dtBcd, 34);
  StoreBcd(n->Value(), bcd);
  n->Scale = scale < 0 ? BcdScale(bcd) : static_cast<std::uint8_t>(scale);
  return n;
}
inline TExpTokenPtr Text(std::string_view text, TDataType type = dtString,
                         TDataSubtype subtype = 0) {
  auto n = Node(type, static_cast<std::int32_t>(text.size()) + 1, subtype);
  std::memcpy(n->Value(), text.data(), text.size());
  n->Value()[text.size()] = 0;
  return n;
}
inline TExpTokenPtr Memo(std::string_view text) { return Text(text, dtBlob, sbtMemo); }
inline TExpTokenPtr Bytes(std::string_view bytes, TDataType type = dtBytes) {
  auto n = Node(type, static_cast<std::int32_t>(bytes.size()));
  std::memcpy(n->Value(), bytes.data(), bytes.size());
  return n;
}
// A NULL operand of a type (zero-filled value).
inline TExpTokenPtr Null(TDataType type, std::int32_t size) {
  auto n = Node(type, size);
  n->IsNull = true;
  return n;
}
// The untyped NULL literal.
inline TExpTokenPtr Untyped() {
  auto n = Node(0, 0);
  n->IsNull = true;
  return n;
}

// A result node whose value bytes hold a marker, so a test sees what was
// written and what was left.
inline TExpTokenPtr Result(TDataType type, std::int32_t size, std::uint8_t marker = 0xA5) {
  auto n = Node(type, size);
  std::memset(n->Value(), marker, static_cast<std::size_t>(size > 0 ? size : 1));
  return n;
}

inline std::int16_t ReadInt16(const TExpToken& n) { return LoadNative<std::int16_t>(n.Value()); }
inline std::int32_t ReadInt32(const TExpToken& n) { return LoadNative<std::int32_t>(n.Value()); }
inline std::int64_t ReadInt64(const TExpToken& n) { return LoadNative<std::int64_t>(n.Value()); }
inline double ReadDouble(const TExpToken& n) { return LoadNative<double>(n.Value()); }
inline std::string ReadText(const TExpToken& n) {
  return std::string(reinterpret_cast<const char*>(n.Value()));
}
// The currency count of a BCD result.
inline std::int64_t ReadCurrency(const TExpToken& n) {
  std::int64_t c = 0;
  if (!TryBcdToCurrency(LoadBcd(n.Value()), c)) return INT64_MIN;
  return c;
}
inline bool AllZero(const TExpToken& n) {
  for (std::int32_t i = 0; i < n.DataSize(); ++i) {
    if (n.Value()[i] != 0) return false;
  }
  return true;
}

}  // namespace korvel::testing_nodes

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace korvel::testing_nodes {

// An operand from a short description, "kind:value": small, int, word, large, bool,
// date, time (32-bit), float, ts (double), bcd (decimal text), str, memo,
// bytes (text); "null:<kind>" a NULL of that kind; "untyped" the NULL literal.
inline TExpTokenPtr Operand(std::string_view text) {
  if (text == "untyped") return Untyped();
  const std::size_t colon = text.find(':');
  const std::string kind(text.substr(0, colon));
  const std::string value(colon == std::string_view::npos ? "" : text.substr(colon + 1));
  if (kind == "null") {
    auto n = Operand(value + ":0");
    std::memset(n->Value(), 0, static_cast<std::size_t>(n->DataSize()));
    n->IsNull = true;
    return n;
  }
  const auto integer = [&] { return std::strtoll(value.c_str(), nullptr, 10); };
  if (kind == "small") return SmallInt(integer());
  if (kind == "word") return Word(integer());
  if (kind == "bool") return Boolean(integer());
  if (kind == "int") return Integer(integer());
  if (kind == "date") return Date(integer());
  if (kind == "time") return Time(integer());
  if (kind == "large") return LargeInt(integer());
  if (kind == "float") return Float(std::strtod(value.c_str(), nullptr));
  if (kind == "money") return Double(dtFloat, std::strtod(value.c_str(), nullptr), sbtMoney);
  if (kind == "ts") return Timestamp(std::strtod(value.c_str(), nullptr));
  if (kind == "bcd") return Bcd(value);
  if (kind == "str") return Text(value == "0" ? "" : value);
  if (kind == "memo") return Memo(value == "0" ? "" : value);
  if (kind == "binary") return Text(value == "0" ? "" : value, dtBlob, sbtBinary);
  if (kind == "bytes") return Bytes(value == "0" ? std::string(4, '\0') : value);
  throw std::invalid_argument("bad operand description");
}

// What a result holds, by its type: "NULL" when its flag is set, numbers in
// decimal (floats with 17 digits), BCD as its currency count with "c".
inline std::string Render(const TExpToken& n) {
  if (n.IsNull) return "NULL";
  char buffer[64];
  switch (n.DataType) {
    case dtBoolean:
    case dtSmallInt:
      return std::to_string(ReadInt16(n));
    case dtWord:
      return std::to_string(LoadNative<std::uint16_t>(n.Value()));
    case dtInteger:
    case dtDate:
    case dtTime:
      return std::to_string(ReadInt32(n));
    case dtLargeInt:
      return std::to_string(ReadInt64(n));
    case dtFloat:
    case dtTimestamp:
      std::snprintf(buffer, sizeof buffer, "%.17g", ReadDouble(n));
      return buffer;
    case dtBcd:
      return "c" + std::to_string(ReadCurrency(n));
    default:
      return ReadText(n);
  }
}

}  // namespace korvel::testing_nodes
