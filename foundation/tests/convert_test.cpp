/*
 * Checks conversion between native column values and text, where a value is a type code, a
 * declared size and raw bytes. Most functions work in place: the source sits at the start of a
 * buffer and the result overwrites it, so the buffer must hold the wider of the two. A table
 * covers pairs of types, random bytes test the bounds, and further tests cover dates, times and
 * numbers read or written by explicit formats. Several functions depend on process-wide format
 * settings; tests that change these take a lock, save them and put them back. Validators are
 * finally compared with the conversions they guard.
 */
#include "foundation/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/format_settings.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"

namespace korvel {
namespace {

// A native value: its type, declared size and bytes.
struct Val {
  // The declared size counts the terminating zero of a string; for the fixed types it is the width
  // of the native value.
  TDataType type = 0;
  std::uint16_t size = 0;
  std::vector<std::uint8_t> bytes;
};

// Copies the object bytes of the value, so the C++ type of the argument decides the width. It has
// to match the data type: dtBoolean needs a 16-bit integer, dtDate a 32-bit one and dtTimestamp a
// double.
template <class T>
Val Native(TDataType type, T value) {
  Val v{type, sizeof(T), std::vector<std::uint8_t>(sizeof(T))};
  std::memcpy(v.bytes.data(), &value, sizeof(T));
  return v;
}

// The size includes the terminator: Str("hello", 6) is five letters and a zero. A text as long as
// the size or longer fills it completely and leaves no terminator.
Val Str(std::string_view text, std::uint16_t size) {
  Val v{dtString, size, std::vector<std::uint8_t>(size, 0)};
  std::memcpy(v.bytes.data(), text.data(), std::min<std::size_t>(text.size(), size));
  return v;
}
Val Raw(TDataType type, std::vector<std::uint8_t> bytes) {
  return Val{type, static_cast<std::uint16_t>(bytes.size()), std::move(bytes)};
}
// The raw number matters. Text converts to true as 1, numbers convert to true as -1, and any
// non-zero source counts as true.
Val Bool(std::int16_t v) { return Native(dtBoolean, v); }
Val I16(std::int16_t v) { return Native(dtSmallInt, v); }
Val U16(std::uint16_t v) { return Native(dtWord, v); }
Val I32(std::int32_t v) { return Native(dtInteger, v); }
Val I64(std::int64_t v) { return Native(dtLargeInt, v); }
Val F64(double v) { return Native(dtFloat, v); }
// A date the calendar rejects records a test failure and leaves day 0, which is not a valid date.
Val DateV(int y, int m, int d) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, day));
  return Native(dtDate, day);
}
// A time of day counts milliseconds from midnight: 13:05:07.250 is 46800000 + 300000 + 7250 =
// 47107250.
std::int32_t MsOf(int h, int m, int s, int z) {
  std::int32_t ms = 0;
  EXPECT_TRUE(TryEncodeTime(h, m, s, z, ms));
  return ms;
}
Val TimeV(int h, int m, int s, int z) { return Native(dtTime, MsOf(h, m, s, z)); }
// A timestamp is a double that combines the day number, multiplied by kMsPerDay, with the
// milliseconds of the day.
Val TsV(int y, int mo, int d, int h, int mi, int s, int z) {
  std::int32_t day = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, day));
  return Native(dtTimestamp, EncodeTimestamp(day, MsOf(h, mi, s, z)));
}
// A BCD of a currency value at a scale.
Val BcdV(std::int64_t currency, std::uint8_t scale) {
  // Currency is an integer number of ten-thousandths, so 123500 means 12.35. The scale is the
  // number of decimal places the BCD keeps.
  TBcd bcd;
  EXPECT_TRUE(TryCurrencyToBcd(scale, bcd, currency));
  Val v{dtBcd, kBcdSize, std::vector<std::uint8_t>(kBcdSize)};
  StoreBcd(v.bytes.data(), bcd);
  return v;
}
// The expected result of a failed conversion: zeros of the target's width.
Val Zeros(TDataType type, std::uint16_t size) {
  return Val{type, size, std::vector<std::uint8_t>(size, 0)};
}

// Gives the width of the fixed types. Strings, byte types, BLOBs and unknown types give 0: the
// first two are measured by their declared size, and the others have no value width here.
std::uint16_t WidthOf(TDataType type) {
  switch (type) {
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBcd: return kBcdSize;
    default: return 0;
  }
}

// One row of the conversion table. A failing row also has expected bytes, because a refused
// conversion must clear its target and not leave the source behind.
struct MatrixCase {
  const char* name;
  Val source;
  std::uint8_t scale;
  std::uint16_t targetSize;  // strings and bytes; fixed types take their width
  TDataType targetType;
  bool ok;
  Val expected;  // compared over its own byte count
};

// The expected value sets the target size as well, so a shorter expectation asks for truncation:
// Str("hello", 6) makes the conversion cut "hello world" to fit 6 bytes.
MatrixCase Ok(const char* name, Val source, TDataType targetType, Val expected, std::uint8_t scale = 0) {
  const std::uint16_t size = expected.size;
  return MatrixCase{name, std::move(source), scale, size, targetType, true, std::move(expected)};
}
// For targets larger than the bytes worth comparing. A three-letter string sent to a 10-byte
// target is compared over 4 bytes, and what lies behind its terminator is left open.
MatrixCase OkSized(const char* name, Val source, TDataType targetType, std::uint16_t targetSize, Val expected) {
  return MatrixCase{name, std::move(source), 0, targetSize, targetType, true, std::move(expected)};
}
// A target size of 0 stands for the width of the type. String targets have no such width, so their
// rows must pass a size. The scale is always 0 here.
MatrixCase Fails(const char* name, Val source, TDataType targetType, std::uint16_t targetSize = 0) {
  const std::uint16_t size = targetSize != 0 ? targetSize : WidthOf(targetType);
  // A BLOB or unknown target has no value bytes to clear.
  const bool valueTarget = IsKnownDataType(targetType) && targetType != dtBlob;
  // With no bytes to expect for a BLOB or unknown target, the table test compares two empty
  // ranges, and only the returned false counts.
  return MatrixCase{name, std::move(source), 0, size, targetType, false,
                    Zeros(targetType, valueTarget ? size : 0)};
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Appends the given number of zeros, the padding a byte target longer than its source receives.
std::vector<std::uint8_t> Concat(const std::vector<std::uint8_t>& a, std::size_t zeros) {
  std::vector<std::uint8_t> out = a;
  out.resize(a.size() + zeros, 0);
  return out;
}

// Integer targets keep the low bits where the source fits the wider type: 70000 - 65536 = 4464 as
// a small integer, and 2^40 + 5 becomes 5 as a 32-bit integer. Text is stricter for dtInteger,
// where "2147483648" fails. Floats and BCD drop their fraction toward zero, so -2.7 gives -2,
// while a double beyond 64 bits, a NaN or an infinity fails. A large integer turned into a double
// may be rounded: 2^53 + 1 gives 2^53.
std::vector<MatrixCase> Matrix() {
  // Year 803 shows that the text form pads the year to four digits: 0803-03-05.
  const std::int32_t day803 = [] {
    std::int32_t d = 0;
    TryEncodeDate(803, 3, 5, d);
    return d;
  }();
  // Stored low byte first, this value reads 1, 2, 3, 4. The rows that list such bytes literally
  // therefore expect a little-endian machine.
  const Val i32Bytes = I32(0x04030201);
  // Strings are cut to leave room for the terminator: 1234567 in 4 bytes gives "123". Byte targets
  // take the leading bytes of other types and pad with zeros: a 16-bit 0x0201 in 4 bytes gives 1,
  // 2, 0, 0. Byte sources are copied without interpretation, but when the target is smaller its
  // last position becomes 0: 1 to 6 into a 4-byte integer gives 1, 2, 3, 0. Scale rows round:
  // 12.345 at scale 2 becomes 12.35, and 1.23456 at scale 4 becomes 1.2346.
  std::vector<MatrixCase> m = {
      // 1 string source.
      Ok("str->str shorter", Str("hello world", 12), dtString, Str("hello", 6)),
      // Same type: nothing converts; an unterminated source gets its zero.
      OkSized("str->str longer", Str("abc", 4), dtString, 10, Str("abc", 4)),
      OkSized("str->str unterminated", Raw(dtString, Bytes({'a', 'b', 'c'})), dtString, 10, Str("abc", 4)),
      Ok("str->bool TRUE", Str("TRUE", 10), dtBoolean, Bool(1)),
      Ok("str->bool false", Str("false", 10), dtBoolean, Bool(0)),
      Fails("str->bool yes", Str("yes", 10), dtBoolean),
      Ok("str->smallint keeps 16 bits", Str("70000", 10), dtSmallInt, I16(4464)),
      Ok("str->word keeps 16 bits", Str("-1", 10), dtWord, U16(65535)),
      Ok("str->integer", Str(" 123 ", 10), dtInteger, I32(123)),
      Fails("str->integer beyond 32 bits", Str("2147483648", 12), dtInteger),
      Fails("str->integer junk", Str("12a", 10), dtInteger),
      Ok("str->largeint", Str("9223372036854775807", 24), dtLargeInt, I64(std::numeric_limits<std::int64_t>::max())),
      Fails("str->largeint beyond", Str("9223372036854775808", 24), dtLargeInt),
      Ok("str->float", Str("1.5", 10), dtFloat, F64(1.5)),
      Fails("str->float beyond double", Str("1e400", 10), dtFloat),
      Fails("str->float junk", Str("abc", 10), dtFloat),
      Ok("str->bcd rounds to the scale", Str("12.345", 10), dtBcd, BcdV(123500, 2), 2),
      Fails("str->bcd junk", Str("1.2.3", 10), dtBcd),
      Ok("str->date", Str("2024-02-29", 12), dtDate, DateV(2024, 2, 29)),
      Fails("str->date invalid", Str("2023-02-29", 12), dtDate),
      Ok("str->time", Str("13:05:07.5", 12), dtTime, TimeV(13, 5, 7, 5)),
      Fails("str->time invalid", Str("25:00", 12), dtTime),
      Ok("str->timestamp", Str("2024-01-05 10:30", 20), dtTimestamp, TsV(2024, 1, 5, 10, 30, 0, 0)),
      Fails("str->timestamp invalid", Str("2024-01-05 x", 20), dtTimestamp),
      Ok("str->bytes", Str("AB", 3), dtBytes, Raw(dtBytes, Bytes({'A', 'B', 0, 0, 0}))),
      Ok("str->varbytes shorter", Str("ABCD", 5), dtVarBytes, Raw(dtVarBytes, Bytes({'A', 'B'}))),

      // 2 date source.
      Ok("date->str", Native(dtDate, day803), dtString, Str("0803-03-05", 11)),
      Ok("date->str cut", Native(dtDate, day803), dtString, Str("0803", 5)),
      Ok("date->timestamp", Native(dtDate, day803), dtTimestamp,
         Native(dtTimestamp, static_cast<double>(day803) * kMsPerDay)),
      Ok("date->bytes longer", Native(dtDate, 0x04030201), dtBytes, Raw(dtBytes, Concat(i32Bytes.bytes, 2))),
      Ok("date->varbytes shorter", Native(dtDate, 0x04030201), dtVarBytes, Raw(dtVarBytes, Bytes({1, 2}))),
      Fails("date->bool", DateV(2024, 1, 1), dtBoolean),
      Fails("date->smallint", DateV(2024, 1, 1), dtSmallInt),
      Fails("date->integer", DateV(2024, 1, 1), dtInteger),
      Fails("date->word", DateV(2024, 1, 1), dtWord),
      Fails("date->largeint", DateV(2024, 1, 1), dtLargeInt),
      Fails("date->float", DateV(2024, 1, 1), dtFloat),
      Fails("date->bcd", DateV(2024, 1, 1), dtBcd),
      Fails("date->time", DateV(2024, 1, 1), dtTime),
      Fails("date->str out of range", Native(dtDate, std::int32_t{0}), dtString, 11),

      // 4 boolean source.
      Ok("bool->str true", Bool(-1), dtString, Str("True", 5)),
      Ok("bool->str false", Bool(0), dtString, Str("False", 6)),
      Ok("bool->smallint", Bool(-1), dtSmallInt, I16(1)),
      Ok("bool->integer", Bool(7), dtInteger, I32(1)),
      Ok("bool->word", Bool(0), dtWord, U16(0)),
      Ok("bool->largeint", Bool(1), dtLargeInt, I64(1)),
      Ok("bool->float", Bool(1), dtFloat, F64(1.0)),
      Ok("bool->bcd", Bool(1), dtBcd, BcdV(10000, 2), 2),
      Ok("bool->bytes", Bool(1), dtBytes, Raw(dtBytes, Bytes({1, 0, 0}))),
      Ok("bool->varbytes", Bool(1), dtVarBytes, Raw(dtVarBytes, Bytes({1}))),
      Fails("bool->date", Bool(1), dtDate),
      Fails("bool->time", Bool(1), dtTime),
      Fails("bool->timestamp", Bool(1), dtTimestamp),

      // 5, 6, 12, 18 integer sources.
      Ok("smallint->word", I16(-1), dtWord, U16(65535)),
      Ok("word->integer", U16(65535), dtInteger, I32(65535)),
      Ok("integer->smallint", I32(70000), dtSmallInt, I16(4464)),
      Ok("word->smallint", U16(65535), dtSmallInt, I16(-1)),
      Ok("smallint->largeint", I16(-1), dtLargeInt, I64(-1)),
      Ok("word->largeint", U16(65535), dtLargeInt, I64(65535)),
      Ok("largeint->integer", I64((std::int64_t{1} << 40) + 5), dtInteger, I32(5)),
      Ok("integer->largeint", I32(-7), dtLargeInt, I64(-7)),
      Ok("integer->str", I32(-123), dtString, Str("-123", 5)),
      Ok("largeint->str cut", I64(1234567), dtString, Str("123", 4)),
      Ok("smallint->bool", I16(5), dtBoolean, Bool(-1)),
      Ok("largeint->bool zero", I64(0), dtBoolean, Bool(0)),
      Ok("integer->float", I32(-3), dtFloat, F64(-3.0)),
      Ok("largeint->float rounds", I64((std::int64_t{1} << 53) + 1), dtFloat, F64(9007199254740992.0)),
      Ok("integer->bcd", I32(12), dtBcd, BcdV(120000, 2), 2),
      Ok("word->bcd", U16(65535), dtBcd, BcdV(655350000, 0), 0),
      Fails("largeint->bcd beyond currency", I64(std::numeric_limits<std::int64_t>::max()), dtBcd),
      Ok("integer->bytes", I32(0x04030201), dtBytes, Raw(dtBytes, Bytes({1, 2, 3}))),
      Ok("smallint->varbytes", I16(0x0201), dtVarBytes, Raw(dtVarBytes, Bytes({1, 2, 0, 0}))),
      Fails("integer->date", I32(1), dtDate),
      Fails("smallint->time", I16(1), dtTime),
      Fails("largeint->timestamp", I64(1), dtTimestamp),

      // 7 float source.
      Ok("float->str", F64(1.5), dtString, Str("1.5", 4)),
      Ok("float->str cut", F64(1.25), dtString, Str("1.", 3)),
      Ok("float->bool", F64(0.5), dtBoolean, Bool(-1)),
      Ok("float->bool zero", F64(0.0), dtBoolean, Bool(0)),
      Ok("float->integer truncates", F64(-2.7), dtInteger, I32(-2)),
      Ok("float->smallint narrows", F64(70000.9), dtSmallInt, I16(4464)),
      Ok("float->word", F64(-1.5), dtWord, U16(65535)),
      Ok("float->largeint", F64(-9.2e18), dtLargeInt, I64(-9200000000000000000LL)),
      Fails("float->largeint beyond 64 bits", F64(1e19), dtLargeInt),
      Fails("float->integer NaN", F64(std::nan("")), dtInteger),
      Fails("float->smallint infinity", F64(INFINITY), dtSmallInt),
      Ok("float->bcd", F64(1.23456), dtBcd, BcdV(12346, 4), 4),
      Fails("float->bcd beyond currency", F64(1e300), dtBcd),
      Fails("float->bcd NaN", F64(std::nan("")), dtBcd),
      Ok("float->bytes", F64(1.0), dtBytes, Raw(dtBytes, F64(1.0).bytes)),
      Fails("float->date", F64(1.0), dtDate),
      Fails("float->time", F64(1.0), dtTime),
      Fails("float->timestamp", F64(1.0), dtTimestamp),

      // 8 BCD source.
      Ok("bcd->str", BcdV(15000, 2), dtString, Str("1.5", 4)),
      Ok("bcd->bool", BcdV(1, 4), dtBoolean, Bool(-1)),
      Ok("bcd->bool zero", BcdV(0, 4), dtBoolean, Bool(0)),
      Ok("bcd->integer truncates", BcdV(-27500, 2), dtInteger, I32(-2)),
      Ok("bcd->smallint narrows", BcdV(700000000, 0), dtSmallInt, I16(4464)),
      Ok("bcd->largeint", BcdV(-10000, 0), dtLargeInt, I64(-1)),
      Ok("bcd->word", BcdV(655350000, 0), dtWord, U16(65535)),
      Ok("bcd->float", BcdV(12500, 2), dtFloat, F64(1.25)),
      Ok("bcd->bytes", BcdV(12500, 2), dtBytes, Raw(dtBytes, Concat(BcdV(12500, 2).bytes, 6))),
      Fails("bcd->date", BcdV(1, 2), dtDate),
      Fails("bcd->time", BcdV(1, 2), dtTime),
      Fails("bcd->timestamp", BcdV(1, 2), dtTimestamp),

      // 10 time source.
      Ok("time->str keeps ms with zero seconds", TimeV(13, 5, 0, 250), dtString, Str("13:05:00.250", 13)),
      Ok("time->bytes", Native(dtTime, 0x04030201), dtBytes, Raw(dtBytes, Bytes({1, 2, 3, 4}))),
      Fails("time->date", TimeV(1, 0, 0, 0), dtDate),
      Fails("time->bool", TimeV(1, 0, 0, 0), dtBoolean),
      Fails("time->smallint", TimeV(1, 0, 0, 0), dtSmallInt),
      Fails("time->integer", TimeV(1, 0, 0, 0), dtInteger),
      Fails("time->word", TimeV(1, 0, 0, 0), dtWord),
      Fails("time->largeint", TimeV(1, 0, 0, 0), dtLargeInt),
      Fails("time->float", TimeV(1, 0, 0, 0), dtFloat),
      Fails("time->bcd", TimeV(1, 0, 0, 0), dtBcd),
      Fails("time->str out of range", Native(dtTime, kMsPerDay), dtString, 20),

      // 11 timestamp source.
      Ok("timestamp->str", TsV(2024, 1, 5, 10, 30, 0, 500), dtString, Str("2024-01-05 10:30:00.500", 24)),
      Ok("timestamp->date", TsV(2024, 1, 5, 10, 30, 0, 500), dtDate, DateV(2024, 1, 5)),
      Ok("timestamp->time", TsV(2024, 1, 5, 10, 30, 0, 500), dtTime, TimeV(10, 30, 0, 500)),
      Ok("timestamp->varbytes", TsV(2024, 1, 5, 0, 0, 0, 0), dtVarBytes,
         Raw(dtVarBytes, TsV(2024, 1, 5, 0, 0, 0, 0).bytes)),
      Fails("timestamp->bool", TsV(2024, 1, 5, 0, 0, 0, 0), dtBoolean),
      Fails("timestamp->smallint", TsV(2024, 1, 5, 0, 0, 0, 0), dtSmallInt),
      Fails("timestamp->integer", TsV(2024, 1, 5, 0, 0, 0, 0), dtInteger),
      Fails("timestamp->word", TsV(2024, 1, 5, 0, 0, 0, 0), dtWord),
      Fails("timestamp->largeint", TsV(2024, 1, 5, 0, 0, 0, 0), dtLargeInt),
      Fails("timestamp->float", TsV(2024, 1, 5, 0, 0, 0, 0), dtFloat),
      Fails("timestamp->bcd", TsV(2024, 1, 5, 0, 0, 0, 0), dtBcd),
      Fails("timestamp->date NaN", Native(dtTimestamp, std::nan("")), dtDate),

      // 9, 15 bytes sources: bytes stay for every target but BLOB.
      Ok("bytes->str terminated", Raw(dtBytes, Bytes({'a', 'b', 'c'})), dtString, Str("abc", 10)),
      Ok("bytes->str shorter", Raw(dtBytes, Bytes({'a', 'b', 'c'})), dtString, Str("a", 2)),
      Ok("varbytes->str exact", Raw(dtVarBytes, Bytes({'x', 'y'})), dtString, Str("x", 2)),
      // A smaller target: the byte at its last position becomes 0.
      Ok("bytes->bool", Raw(dtBytes, Bytes({1, 2, 3})), dtBoolean, Raw(dtBoolean, Bytes({1, 0}))),
      Ok("bytes->smallint", Raw(dtBytes, Bytes({1, 2})), dtSmallInt, Raw(dtSmallInt, Bytes({1, 2}))),
      Ok("bytes->integer short source", Raw(dtBytes, Bytes({1, 2})), dtInteger, Raw(dtInteger, Bytes({1, 2, 0, 0}))),
      Ok("bytes->word", Raw(dtBytes, Bytes({9, 9, 9})), dtWord, Raw(dtWord, Bytes({9, 0}))),
      Ok("varbytes->integer", Raw(dtVarBytes, Bytes({1, 2, 3, 4, 5, 6})), dtInteger,
         Raw(dtInteger, Bytes({1, 2, 3, 0}))),
      Ok("bytes->float longer source", Raw(dtBytes, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})), dtFloat,
         Raw(dtFloat, Bytes({1, 2, 3, 4, 5, 6, 7, 0}))),
      Ok("bytes->largeint", Raw(dtBytes, Bytes({1, 2, 3, 4, 5, 6, 7, 8})), dtLargeInt,
         Raw(dtLargeInt, Bytes({1, 2, 3, 4, 5, 6, 7, 8}))),
      Ok("bytes->float", Raw(dtBytes, F64(2.5).bytes), dtFloat, F64(2.5)),
      Ok("bytes->bcd", Raw(dtBytes, BcdV(5, 4).bytes), dtBcd, BcdV(5, 4)),
      Ok("bytes->date", Raw(dtBytes, DateV(2024, 1, 1).bytes), dtDate, DateV(2024, 1, 1)),
      Ok("bytes->time", Raw(dtBytes, Bytes({1, 2, 3, 4})), dtTime, Raw(dtTime, Bytes({1, 2, 3, 4}))),
      Ok("bytes->timestamp", Raw(dtBytes, F64(86400000.0).bytes), dtTimestamp, Native(dtTimestamp, 86400000.0)),
      // A shorter bytes target keeps the bytes that fit but its last.
      Ok("bytes->varbytes shorter", Raw(dtBytes, Bytes({1, 2, 3, 4, 5})), dtVarBytes,
         Raw(dtVarBytes, Bytes({1, 2, 0}))),
      Ok("varbytes->bytes shorter", Raw(dtVarBytes, Bytes({7, 7})), dtBytes, Raw(dtBytes, Bytes({0}))),
      Ok("varbytes->bytes longer", Raw(dtVarBytes, Bytes({1, 2})), dtBytes, Raw(dtBytes, Bytes({1, 2, 0, 0}))),
      Fails("bytes->blob", Raw(dtBytes, Bytes({1, 2})), dtBlob, 8),

      // BLOBs and unknown types never convert.
      Fails("blob->str", Raw(dtBlob, Bytes({1, 0, 0, 0, 2, 0, 0, 0})), dtString, 10),
      Fails("blob->integer", Raw(dtBlob, Bytes({1, 0, 0, 0, 2, 0, 0, 0})), dtInteger),
      Fails("unknown->integer", Raw(13, Bytes({1, 0, 0, 0})), dtInteger),
      Fails("integer->unknown", I32(1), 13, 4),
  };
  return m;
}

TEST(ConvertValue, Matrix) {
  for (const MatrixCase& c : Matrix()) {
    SCOPED_TRACE(c.name);
    // The 0xAA fill exposes bytes the conversion fails to write: an expected terminator or padding
    // zero cannot be there by luck.
    std::vector<std::uint8_t> buffer(kValueBufferSize, 0xAA);
    std::memcpy(buffer.data(), c.source.bytes.data(), c.source.bytes.size());
    const bool ok = ConvertValue(c.source.type, c.source.size, buffer, c.scale, c.targetSize, c.targetType);
    EXPECT_EQ(ok, c.ok);
    // Only the expected bytes are compared. The rest of the buffer may hold remains of the source.
    const std::vector<std::uint8_t> got(buffer.begin(),
                                        buffer.begin() + static_cast<std::ptrdiff_t>(c.expected.bytes.size()));
    EXPECT_EQ(got, c.expected.bytes);
  }
}

TEST(ConvertValue, TimeToTimestampUsesToday) {
  // The date is read before and after because midnight may pass during the conversion; either day
  // is then correct.
  const std::int32_t before = CurrentLocalDate();
  std::vector<std::uint8_t> buffer(kValueBufferSize);
  StoreNative(buffer.data(), MsOf(10, 0, 0, 0));
  ASSERT_TRUE(ConvertValue(dtTime, 4, buffer, 0, 8, dtTimestamp));
  const std::int32_t after = CurrentLocalDate();
  std::int32_t day = 0, ms = 0;
  ASSERT_TRUE(DecodeTimestamp(LoadNative<double>(buffer.data()), day, ms));
  EXPECT_TRUE(day == before || day == after);
  EXPECT_EQ(ms, MsOf(10, 0, 0, 0));
}

TEST(ConvertValue, MalformedBcdDoesNotConvert) {
  for (TDataType target : {dtString, dtBoolean, dtInteger, dtFloat}) {
    std::vector<std::uint8_t> buffer(kValueBufferSize, 0);
    // The non-zero first byte also serves the last check: it can only read 0 afterwards if the
    // failed conversion cleared the target.
    buffer[0] = 4;     // precision 4
    buffer[2] = 0x1F;  // a nibble above 9
    EXPECT_FALSE(ConvertValue(dtBcd, kBcdSize, buffer, 0, 20, target)) << int(target);
    EXPECT_EQ(buffer[0], 0);
  }
}

TEST(ConvertValue, BufferTooSmallFails) {
  std::vector<std::uint8_t> small(10);
  // Three bytes, so the terminator is copied too. The source is valid, and each refusal below
  // comes from a size that does not fit or, in the last case, from a target with no bytes.
  std::memcpy(small.data(), "12", 3);
  EXPECT_FALSE(ConvertValue(dtString, 3, small, 0, 20, dtString));
  EXPECT_FALSE(ConvertValue(dtString, 3, small, 0, 0, dtBcd));  // BCD needs 34 bytes
  EXPECT_FALSE(ConvertValue(dtString, 20, small, 0, 4, dtInteger));
  EXPECT_FALSE(ConvertValue(dtInteger, 4, small, 0, 0, dtString));  // no room for the zero
}

// Any source bytes, any pair of types, any sizes: the conversion reads and
// writes only inside max(source width, target width) - checked with a buffer
// of exactly that size under the address sanitizer - and a string result is
// always terminated within its size.
TEST(ConvertValue, NeverLeavesItsValueAtRandom) {
  // 13 is not a known type and stands for corrupt type codes.
  const TDataType types[] = {dtString, dtDate, dtBlob, dtBoolean, dtSmallInt, dtInteger, dtFloat, dtBcd,
                             dtBytes,  dtTime, dtTimestamp, dtWord, dtVarBytes, dtLargeInt, 13};
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 513);
  for (int i = 0; i < 40000; ++i) {
    const TDataType from = types[rng() % std::size(types)];
    const TDataType to = types[rng() % std::size(types)];
    const auto sourceSize = static_cast<std::uint16_t>(size(rng));
    const auto targetSize = static_cast<std::uint16_t>(size(rng));
    // Computes the room a value really takes: the declared size counts for strings and byte types,
    // while fixed types ignore it. BLOBs and the unknown type count as 0.
    auto width = [](TDataType t, std::uint16_t s) -> std::size_t {
      return (t == dtString || t == dtBytes || t == dtVarBytes) ? s : WidthOf(t);
    };
    const std::size_t need = std::max(width(from, sourceSize), width(to, targetSize));
    std::vector<std::uint8_t> buffer(need);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(byte(rng));
    // Some plausible values too, so the successful paths are exercised.
    if (from == dtString && need >= 8 && i % 2 == 0) std::memcpy(buffer.data(), "-1234.5", 8);
    // No size check is needed here, since a BCD source already makes the buffer at least kBcdSize
    // bytes long.
    if (from == dtBcd && i % 2 == 0) {
      TBcd bcd;
      TryCurrencyToBcd(static_cast<std::uint8_t>(rng() % 8), bcd, static_cast<std::int64_t>(rng()));
      StoreBcd(buffer.data(), bcd);
    }
    // Scales from 0 to 69 are passed, many of them far above those used elsewhere in these tests,
    // and must not lead outside the buffer either.
    const bool ok = ConvertValue(from, sourceSize, buffer, static_cast<std::uint8_t>(rng() % 70), targetSize, to);
    if (to == dtString && targetSize > 0) {
      // Checked whether or not the conversion worked. A target of size 0 is skipped because it has
      // no byte for the terminator.
      const auto* end = static_cast<const std::uint8_t*>(std::memchr(buffer.data(), 0, targetSize));
      ASSERT_NE(end, nullptr) << int(from) << "->" << int(to) << " ok=" << ok;
    }
    if (!ok) {
      // After a failure the full target width must be zero, not just its first byte. For BLOB and
      // unknown targets the width is 0 and the loop does nothing.
      for (std::size_t k = 0; k < width(to, targetSize); ++k) ASSERT_EQ(buffer[k], 0);
    }
  }
}

TEST(ConvertValue, BooleanAndSignHelpers) {
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  EXPECT_EQ(NormalizeBoolean(-1), 1);
  EXPECT_EQ(NormalizeBoolean(2), 1);
  EXPECT_EQ(SignOf(-5), -1);
  EXPECT_EQ(SignOf(0), 0);
  // The largest 64-bit value catches narrowing: its low 32 bits are all ones, which would read as
  // -1.
  EXPECT_EQ(SignOf(std::numeric_limits<std::int64_t>::max()), 1);
}

// ---- in-place text readers and writers --------------------------------------

std::vector<std::uint8_t> TextBuffer(std::string_view text, std::size_t size = kValueBufferSize) {
  // The zero fill supplies the terminator, unless the text fills the whole size.
  std::vector<std::uint8_t> buffer(size, 0);
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), size));
  return buffer;
}

// strnlen stops at the end of the buffer, so a result without a terminator gives a full-length
// string rather than a read past the end.
std::string BufferString(const std::vector<std::uint8_t>& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

TEST(ConvertText, ParseDateValue) {
  auto buffer = TextBuffer("2024-01-05");
  ASSERT_TRUE(ParseDateValue(buffer, dtDate));
  EXPECT_EQ(LoadNative<std::int32_t>(buffer.data()), LoadNative<std::int32_t>(DateV(2024, 1, 5).bytes.data()));

  buffer = TextBuffer("not a date");
  EXPECT_FALSE(ParseDateValue(buffer, dtDate));
  // Unlike ConvertValue, which clears to zeros, a failed parse leaves a default here: day 693594
  // for a date, 0 for a time, and that same day times 86400000 for a timestamp.
  EXPECT_EQ(LoadNative<std::int32_t>(buffer.data()), 693594);
  buffer = TextBuffer("99:00");
  EXPECT_FALSE(ParseDateValue(buffer, dtTime));
  EXPECT_EQ(LoadNative<std::int32_t>(buffer.data()), 0);
  buffer = TextBuffer("nope");
  EXPECT_FALSE(ParseDateValue(buffer, dtTimestamp));
  EXPECT_EQ(LoadNative<double>(buffer.data()), 693594.0 * 86400000.0);
  buffer = TextBuffer("whatever");
  // A type that is neither date nor time counts as success and the text stays as it was.
  EXPECT_TRUE(ParseDateValue(buffer, dtInteger));
  EXPECT_EQ(BufferString(buffer), "whatever");
  // A text without a terminator is read only up to the buffer's end.
  std::vector<std::uint8_t> unterminated = {'1', '2', ':', '0', '0'};
  EXPECT_TRUE(ParseDateValue(unterminated, dtTime));
}

TEST(ConvertText, ParseDateByFormat) {
  // The current year is passed in, which keeps two-digit years testable. In 2026 the year 03 means
  // 2003; in 2080 the range is 2030 to 2129, so it means 2103.
  EXPECT_EQ(ParseDateByFormat("1/2/03", "m/d/yy", 2026), LoadNative<std::int32_t>(DateV(2003, 1, 2).bytes.data()));
  EXPECT_EQ(ParseDateByFormat("1/2/03", "m/d/yy", 2080), LoadNative<std::int32_t>(DateV(2103, 1, 2).bytes.data()));
  EXPECT_EQ(ParseDateByFormat("1/2/76", "m/d/yy", 2026), LoadNative<std::int32_t>(DateV(1976, 1, 2).bytes.data()));
  EXPECT_EQ(ParseDateByFormat("05.01.2024", "dd.MM.yyyy", 2026),
            LoadNative<std::int32_t>(DateV(2024, 1, 5).bytes.data()));
  EXPECT_EQ(ParseDateByFormat("2024-01-05", "yyyy-mm-dd", 2026),
            LoadNative<std::int32_t>(DateV(2024, 1, 5).bytes.data()));
  // The error is caught by hand because its text is checked too: it has to quote the input as
  // given.
  try {
    ParseDateByFormat("31/31/2024", "dd/mm/yyyy", 2026);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'31/31/2024' is not a valid date");
  }
  EXPECT_THROW(ParseDateByFormat("2024-01", "yyyy-mm-dd", 2026), EConvertError);
  // A format without separators is refused, even though its letters give the width of each part.
  EXPECT_THROW(ParseDateByFormat("20240105", "yyyymmdd", 2026), EConvertError);
}

TEST(ConvertText, TwoDigitYearsFallInTheWindow) {
  // The window runs from 50 years before the current year to 49 after.
  struct Case {
    const char* text;
    int currentYear;
    int year;
  };
  // For 2050 the window is 2000 to 2099, so 00 still means 2000; for 2051 it is 2001 to 2100 and
  // 00 becomes 2100. In 2026 it is 1976 to 2075, which splits 76 and 75 into 1976 and 2075. One
  // digit is treated like two, but three digits are taken literally.
  const Case cases[] = {
      {"1/1/00", 2026, 2000}, {"1/1/00", 2049, 2000}, {"1/1/00", 2050, 2000},
      {"1/1/00", 2051, 2100}, {"1/1/00", 1990, 2000}, {"1/1/99", 2026, 1999},
      {"1/1/76", 2026, 1976}, {"1/1/75", 2026, 2075}, {"1/1/0", 2026, 2000},
      {"1/1/000", 2026, 0},   // three digits are a year as written: none
      {"1/1/099", 2026, 99},
  };
  for (const Case& c : cases) {
    // Year 0 in the table marks a text that must be refused, as the calendar has no such year.
    if (c.year == 0) {
      EXPECT_THROW(ParseDateByFormat(c.text, "m/d/yy", c.currentYear), EConvertError) << c.text;
      continue;
    }
    EXPECT_EQ(ParseDateByFormat(c.text, "m/d/yy", c.currentYear), LoadNative<std::int32_t>(DateV(c.year, 1, 1).bytes.data()))
        << c.text << " in " << c.currentYear;
  }
}

TEST(ConvertText, ParseTimeByFormat) {
  EXPECT_EQ(ParseTimeByFormat("01:05:07.250 PM", "hh:mm:ss.zzz AMPM"), MsOf(13, 5, 7, 250));
  // Twelve is the special hour on a 12-hour clock: 12:05 am is five minutes past midnight, while
  // 01 with PM becomes 13.
  EXPECT_EQ(ParseTimeByFormat("12:05 am", "h:mm AMPM"), MsOf(0, 5, 0, 0));
  EXPECT_EQ(ParseTimeByFormat("23:59:58", "HH:mm:ss"), MsOf(23, 59, 58, 0));
  // The separator in the text need not be the one in the format. The last part is a count of
  // milliseconds, not a decimal fraction, so .5 means 5 ms and not 500.
  EXPECT_EQ(ParseTimeByFormat("10:20:30.5", "hh:mm:ss:zzz"), MsOf(10, 20, 30, 5));
  // "n" is minutes, as the formatter writes them: what it writes reads back.
  EXPECT_EQ(ParseTimeByFormat("13:05:09", "hh:nn:ss"), MsOf(13, 5, 9, 0));
  EXPECT_EQ(ParseTimeByFormat("13.05.09", "hh.nn.ss"), MsOf(13, 5, 9, 0));
  EXPECT_EQ(ParseTimeByFormat(FormatDateTimeText("hh:nn:ss", 1, MsOf(7, 42, 3, 0),
                                                 *CurrentFormatSettings()),
                              "hh:nn:ss"),
            MsOf(7, 42, 3, 0));
  try {
    ParseTimeByFormat("10:61", "hh:mm");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'10:61' is not a valid time");
  }
  EXPECT_THROW(ParseTimeByFormat("10:20", "hh:mm:ss"), EConvertError);  // the seconds part is empty
  // The hour is the largest 32-bit integer, so adding 12 for PM before checking its range would
  // overflow.
  EXPECT_THROW(ParseTimeByFormat("2147483647:00 PM", "hh:mm AMPM"), EConvertError);
}

TEST(ConvertText, ParseDateTimeByFormat) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 1, 5, day));
  EXPECT_EQ(ParseDateTimeByFormat("05/01/2024 10:30", "dd/mm/yyyy", "hh:mm"),
            EncodeTimestamp(day, MsOf(10, 30, 0, 0)));
  // Each row lacks one thing: the time in the text, the date format or the time format. All three
  // must fail and name the whole text, not only the part that was missing.
  for (auto [text, df, tf] : {std::tuple{"05/01/2024", "dd/mm/yyyy", "hh:mm"},
                              std::tuple{"05/01/2024 10:30", "", "hh:mm"},
                              std::tuple{"05/01/2024 10:30", "dd/mm/yyyy", ""}}) {
    try {
      ParseDateTimeByFormat(text, df, tf);
      FAIL() << "no error for " << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid date and time");
    }
  }
}

TEST(ConvertText, FormattedDateValuesRoundTrip) {
  const struct {
    TDataType type;
    Val value;
  } cases[] = {
      {dtDate, DateV(2024, 1, 5)},
      {dtDate, DateV(1, 12, 31)},
      {dtTime, TimeV(13, 5, 7, 250)},
      {dtTime, TimeV(0, 0, 0, 0)},
      {dtTimestamp, TsV(1999, 12, 31, 23, 59, 59, 999)},
  };
  // The formats keep milliseconds and a four-digit year, as the round trip needs both: without
  // them 250 ms would vanish and year 1 would be read as a year of a nearby century. The 12-hour
  // formats carry an AM/PM mark for the same reason.
  for (const auto& [dateFormat, timeFormat] :
       {std::pair{"dd/mm/yyyy", "hh:mm:ss.zzz"}, std::pair{"m-d-yyyy", "h:mm:ss.zzz AMPM"},
        std::pair{"yyyy.mm.dd", "hh:mm:ss.zzz am/pm"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dateFormat) + " " + timeFormat);
      std::vector<std::uint8_t> buffer(kValueBufferSize, 0);
      std::memcpy(buffer.data(), c.value.bytes.data(), c.value.bytes.size());
      // Both calls use one buffer: the text replaces the native value, then parsing replaces the
      // text. Equal bytes at the end show that nothing was lost on the way.
      ASSERT_TRUE(FormatDateValue(buffer, c.type, dateFormat, timeFormat));
      const std::string text = BufferString(buffer);
      ASSERT_TRUE(ParseFormattedDateValue(buffer, c.type, dateFormat, timeFormat)) << text;
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.value.bytes.size()), c.value.bytes)
          << text;
    }
  }
}

TEST(ConvertText, FormattedTwoDigitYearsFallInTheCenturyAroundThisYear) {
  const int now = CurrentYear();
  // Tests the current year and both edges of the window. The function takes no year argument, so
  // the expectation has to follow the clock.
  for (const int year : {now, now - 50, now + 49}) {
    for (const TDataType type : {dtDate, dtTimestamp}) {
      SCOPED_TRACE(std::to_string(year));
      const int twoDigits = year % 100;
      // Pads to two digits: 2005 gives 5 and has to be written as 05.
      const std::string yy = std::string(twoDigits < 10 ? "0" : "") + std::to_string(twoDigits);
      const std::string text = "7/3/" + yy + (type == dtDate ? "" : " 10:20");
      std::vector<std::uint8_t> buffer(kValueBufferSize, 0);
      std::memcpy(buffer.data(), text.data(), text.size());
      ASSERT_TRUE(ParseFormattedDateValue(buffer, type, "d/m/yy", "hh:nn")) << text;
      const std::vector<std::uint8_t> expected =
          type == dtDate ? DateV(year, 3, 7).bytes : TsV(year, 3, 7, 10, 20, 0, 0).bytes;
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + expected.size()),
                expected);
    }
  }
}

TEST(ConvertText, FormatDateValueFailures) {
  std::vector<std::uint8_t> buffer(kValueBufferSize, 0);
  StoreNative<std::int32_t>(buffer.data(), 0);  // not a date
  EXPECT_FALSE(FormatDateValue(buffer, dtDate, "yyyy-mm-dd", "hh:mm"));
  EXPECT_EQ(buffer[0], 0);
  // Six bytes hold the 4-byte day number but not the ten characters of the date, so the source is
  // readable and only the result does not fit.
  std::vector<std::uint8_t> tiny(6, 0);
  StoreNative(tiny.data(), LoadNative<std::int32_t>(DateV(2024, 1, 5).bytes.data()));
  EXPECT_FALSE(FormatDateValue(tiny, dtDate, "yyyy-mm-dd", "hh:mm"));  // 10 characters do not fit
  EXPECT_EQ(tiny[0], 0);
}

TEST(ConvertText, FormatDateTimeText) {
  TFormatSettings s;
  GetLocaleFormatSettings(0, s);
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 1, 5, day));
  const std::int32_t ms = MsOf(13, 5, 7, 25);
  // An AM/PM mark anywhere in the format switches the hours to the 12-hour clock, so 13 prints as
  // 01 with it and as 13 without. One letter prints a number unpadded and more letters pad it: 25
  // ms is 25 for z and 025 for zzz. Month letters right after an hour print minutes, and quoted
  // text is copied as it stands. A third h starts a new hour, giving 13 twice.
  const std::pair<const char*, const char*> cases[] = {
      {"dddd, mmmm dd, yyyy", "Friday, January 05, 2024"},
      {"ddd d mmm yy", "Fri 5 Jan 24"},
      {"yy/m/d", "24/1/5"},
      {"hh:mm AMPM", "01:05 PM"},
      {"h:nn:ss.zzz", "13:05:07.025"},
      {"h:m:s.z a/p", "1:5:7.25 p"},
      {"HH:MM am/pm", "01:05 pm"},
      {"'at' hh\"h\"nn", "at 13h05"},
      {"ddddd", "2024-01-05"},
      {"c", "2024-01-05 01:05:07 PM"},
      {"t", "01:05 PM"},
      {"hhh", "1313"},  // hours take at most two letters
  };
  for (const auto& [format, text] : cases) EXPECT_EQ(FormatDateTimeText(format, day, ms, s), text) << format;
  // A format that names itself ends instead of recursing.
  s.ShortDateFormat = "ddddd";
  EXPECT_EQ(FormatDateTimeText("ddddd", day, ms, s), "");
  // Three levels of nesting still write: c -> dddddd -> t -> hh.
  s.ShortDateFormat = "dddddd";
  // The date part of "c" goes through the short date format to the long date format, then to the
  // short time format, and ends at the hour. The time is not midnight, so "c" adds a space and the
  // empty long time format, which explains the trailing blank in "13 ".
  s.LongDateFormat = "t";
  s.ShortTimeFormat = "hh";
  s.LongTimeFormat = "";
  EXPECT_EQ(FormatDateTimeText("c", day, ms, s), "13 ");
}

TEST(ConvertText, MonthAfterADayThatFollowsAnHour) {
  // "m" reads as minutes right after an hour only; any token in between
  // (here a day) makes it the month again.
  TFormatSettings s;
  GetLocaleFormatSettings(0, s);
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 3, 5, day));
  // Month 3 and minute 7 differ, so the output shows which meaning an "m" received.
  const std::int32_t ms = MsOf(13, 7, 9, 0);
  // Plain separators do not end the hour's influence: "h:m" still gives minutes. A second, minute,
  // millisecond, year or day in between does. The short time inserted by "t" brings its own AM/PM,
  // yet the outer hour stays 13.
  const std::pair<const char*, const char*> cases[] = {
      {"h d m", "13 5 3"},    {"h:m", "13:7"},       {"hh:mm", "13:07"},
      {"h yy m", "13 24 3"},  {"h s m", "13 9 3"},   {"h n m", "13 7 3"},
      {"h z m", "13 0 3"},    {"h dd mm", "13 05 03"}, {"h t m", "13 01:07 PM 3"},
  };
  for (const auto& [format, text] : cases) EXPECT_EQ(FormatDateTimeText(format, day, ms, s), text) << format;
}

TEST(ConvertText, FormatDateTimeTextBeforeNoonAndAtMidnight) {
  TFormatSettings s;
  GetLocaleFormatSettings(0, s);
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 1, 5, day));
  const std::int32_t morning = MsOf(9, 5, 7, 25);
  // The mark takes its case from the format: a/p writes "a" and A/P writes "A". An "A" that starts
  // no such mark is plain text, and a quote that is never closed runs to the end of the format.
  const std::pair<const char*, const char*> cases[] = {
      {"h:nn a/p", "9:05 a"},   {"h:nn A/P", "9:05 A"},  {"hh am/pm", "09 am"},
      {"hh AMPM", "09 AM"},     {"tt", "09:05:07 AM"},   {"hh 'at", "09 at"},
      {"Ax", "Ax"},             {"n:nn", "5:05"},        {"zzz z", "025 25"},
  };
  for (const auto& [format, text] : cases) {
    EXPECT_EQ(FormatDateTimeText(format, day, morning, s), text) << format;
  }
  // At midnight "c" is the date alone; any other moment adds the time.
  EXPECT_EQ(FormatDateTimeText("c", day, 0, s), "2024-01-05");
  // A single millisecond past midnight is enough to add the time, although it prints as zero
  // seconds.
  EXPECT_EQ(FormatDateTimeText("c", day, 1, s), "2024-01-05 12:00:00 AM");
  // Hour 0 and hour 12 both print as 12 and are told apart only by the mark.
  EXPECT_EQ(FormatDateTimeText("hh AMPM", day, 0, s), "12 AM");
  EXPECT_EQ(FormatDateTimeText("hh AMPM", day, MsOf(12, 0, 0, 0), s), "12 PM");
}

TEST(ConvertText, FormattedNumbers) {
  auto buffer = TextBuffer("1,5");
  ASSERT_TRUE(ParseFormattedNumber(buffer, dtFloat, 0, ','));
  EXPECT_EQ(LoadNative<double>(buffer.data()), 1.5);
  ASSERT_TRUE(FormatNumberValue(buffer, dtFloat, ','));
  EXPECT_EQ(BufferString(buffer), "1,5");

  buffer = TextBuffer("-12,345");
  // The value -12.345 at scale 2 rounds its half away from zero to -12.35, which is -123500
  // ten-thousandths.
  ASSERT_TRUE(ParseFormattedNumber(buffer, dtBcd, 2, ','));
  EXPECT_EQ(BcdToCurrency(LoadBcd(buffer.data())), -123500);
  // The separator is chosen anew for each call, so a number read with a comma can be written with
  // a semicolon.
  ASSERT_TRUE(FormatNumberValue(buffer, dtBcd, ';'));
  EXPECT_EQ(BufferString(buffer), "-12;35");

  buffer = TextBuffer("12,3,4");
  // A second separator makes the number invalid. The buffer then holds a zero value of the
  // requested type, 8 bytes for a float and kBcdSize bytes for a BCD, instead of the old text.
  EXPECT_FALSE(ParseFormattedNumber(buffer, dtFloat, 0, ','));
  EXPECT_EQ(LoadNative<double>(buffer.data()), 0.0);
  buffer = TextBuffer("x");
  EXPECT_FALSE(ParseFormattedNumber(buffer, dtBcd, 2, ','));
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + kBcdSize),
            std::vector<std::uint8_t>(kBcdSize, 0));
  buffer = TextBuffer("keep");
  // Types other than float and BCD are left alone and still count as success.
  EXPECT_TRUE(ParseFormattedNumber(buffer, dtInteger, 0, ','));
  EXPECT_EQ(BufferString(buffer), "keep");

  EXPECT_DOUBLE_EQ(TextToFloatSep("2;5", ';'), 2.5);
  EXPECT_EQ(TextToCurrencySep("2;5", ';'), 25000);
  EXPECT_THROW(TextToFloatSep("2;5;", ';'), EConvertError);
  EXPECT_EQ(FloatToTextSep(',', 0.25), "0,25");
  // Currency counts ten-thousandths, so -5 is -0.0005. The sign has to survive although the whole
  // part is 0.
  EXPECT_EQ(CurrencyToTextSep(',', -5), "-0,0005");
}

// The last decimal digit gives the number of decimal places and the digits before it give the
// value: 123452 is 12345 with 2 places, or 123.45, stored as 1234500 ten-thousandths. Places
// beyond the fourth are rounded. The smallest 64-bit integer has no positive counterpart, so it
// must be handled without being negated first; it ends in 8, and its rounded result is
// -92233720368548.
TEST(ConvertText, ScaledIntToCurrency) {
  EXPECT_EQ(ScaledIntToCurrency(123452), 1234500);  // 123.45
  EXPECT_EQ(ScaledIntToCurrency(52), 500);          // 0.05
  EXPECT_EQ(ScaledIntToCurrency(-1502), -15000);    // -1.5
  EXPECT_EQ(ScaledIntToCurrency(50), 50000);        // 5, no places
  EXPECT_EQ(ScaledIntToCurrency(0), 0);
  EXPECT_EQ(ScaledIntToCurrency(123456789), 123);   // 0.012345678 rounded to 4 places
  EXPECT_EQ(ScaledIntToCurrency(std::numeric_limits<std::int64_t>::min()), -92233720368548);  // -9223372036.85477580
}

// Checks values at and just beyond the limits of each type. These validators test the range
// strictly, whereas ConvertValue reduces text such as "70000" to 16 bits. An empty text and a
// decimal point are refused even where the number would be whole.
TEST(ConvertText, IntegerValidators) {
  EXPECT_TRUE(IsWordText("65535"));
  EXPECT_FALSE(IsWordText("65536"));
  EXPECT_FALSE(IsWordText("-1"));
  EXPECT_TRUE(IsSmallIntText("-32768"));
  EXPECT_FALSE(IsSmallIntText("32768"));
  EXPECT_TRUE(IsIntegerText("-2147483648"));
  EXPECT_FALSE(IsIntegerText("2147483648"));
  EXPECT_FALSE(IsIntegerText("$10"));
  EXPECT_FALSE(IsIntegerText(""));
  EXPECT_TRUE(IsLargeIntText("-9223372036854775808"));
  EXPECT_FALSE(IsLargeIntText("9223372036854775808"));
  EXPECT_FALSE(IsLargeIntText("1.0"));
}

TEST(ConvertText, LocaleValidatorsFollowTheProcessFormats) {
  // Locale 0 is the process's starting point.
  EXPECT_TRUE(IsLocaleDateText("2024-01-05"));
  EXPECT_FALSE(IsLocaleDateText("1/5/2024"));
  EXPECT_TRUE(IsLocaleTimeText("01:05:07 PM"));
  EXPECT_TRUE(IsLocaleTimeText("13:05"));
  EXPECT_FALSE(IsLocaleTimeText("13:65"));
  EXPECT_TRUE(IsLocaleDateTimeText("2024-01-05 01:05 PM"));
  EXPECT_TRUE(IsLocaleDateTimeText("2024-01-05"));
  EXPECT_FALSE(IsLocaleDateTimeText("2024-01-05 25:00"));

  // The formats belong to the whole process, so the lock is taken before they are saved and stays
  // held until they are put back.
  TFormatSettingsLock lock;
  TFormatSettings saved, us;
  SaveFormatSettings(saved);
  GetLocaleFormatSettings(1033, us);
  RestoreFormatSettings(us);
  EXPECT_TRUE(IsLocaleDateText("1/5/2024"));
  EXPECT_FALSE(IsLocaleDateText("2024-01-05"));
  // Failed EXPECT checks do not leave the test, so this line is still reached and later tests find
  // the starting formats.
  RestoreFormatSettings(saved);
}

TEST(ConvertValue, BcdTextFollowsTheLocaleSeparator) {
  TFormatSettingsLock lock;
  TFormatSettings saved, german;
  SaveFormatSettings(saved);
  GetLocaleFormatSettings(1031, german);
  RestoreFormatSettings(german);
  std::vector<std::uint8_t> buffer = TextBuffer("1,25");
  // The declared size 5 is four characters plus the terminator. The comma is accepted on the way
  // in, and the second call, working on the same buffer, writes it again.
  EXPECT_TRUE(ConvertValue(dtString, 5, buffer, 2, kBcdSize, dtBcd));
  EXPECT_TRUE(ConvertValue(dtBcd, kBcdSize, buffer, 0, 10, dtString));
  EXPECT_EQ(BufferString(buffer), "1,25");
  RestoreFormatSettings(saved);
}

// Makes a locale's formats the process-wide ones for a scope.
class TWithLocale {
 public:
  // lock_ is already held here, because members are constructed before the constructor body runs.
  // The current formats must be saved before the new ones replace them.
  explicit TWithLocale(std::uint32_t id) {
    SaveFormatSettings(saved_);
    TFormatSettings s;
    GetLocaleFormatSettings(id, s);
    RestoreFormatSettings(s);
  }
  // The body runs before the members are destroyed, so the formats are back in place before the
  // lock is released.
  ~TWithLocale() { RestoreFormatSettings(saved_); }
  // A copy would put the saved formats back a second time, possibly over newer settings.
  TWithLocale(const TWithLocale&) = delete;
  TWithLocale& operator=(const TWithLocale&) = delete;

 private:
  // Declared before saved_, so it is constructed first and destroyed last.
  TFormatSettingsLock lock_;
  TFormatSettings saved_;
};

// A field's default, minimum and maximum texts are checked with the
// validators when the table is defined and converted with ConvertValue when
// used: whatever a validator accepts must convert, under every locale.
TEST(ConvertValue, ValidatorsAndConversionFollowOneRule) {
  struct Rule {
    TDataType type;
    bool (*valid)(std::string_view);
    bool exact;  // false: the validator also checks a range the conversion narrows
  };
  // Small integers and words are marked inexact: "70000" is refused by their validators but
  // converts, keeping 16 bits. For the other types both answers have to agree.
  const Rule rules[] = {
      {dtBcd, IsSqlCurrencyText, true},       {dtFloat, IsSqlFloatText, true},
      {dtBoolean, IsSqlBooleanText, true},    {dtInteger, IsIntegerText, true},
      {dtLargeInt, IsLargeIntText, true},     {dtSmallInt, IsSmallIntText, false},
      {dtWord, IsWordText, false},            {dtDate, IsSqlDateText, true},
      {dtTime, IsSqlTimeText, true},          {dtTimestamp, IsSqlTimestampText, true},
  };
  // The texts sit on the borders between rules: both decimal separators, grouping, exponents,
  // spaces, the last currency value that fits and the first that does not, and dates that exist or
  // do not.
  const char* const texts[] = {
      "1.5", "1,5", "-2.25", " 7 ", ".5", "5.", "1.23456", "1.5e3", "1e20", "1,000", "1.2.3",
      "1,2.3", "abc", "922337203685477.5807", "922337203685477.5808", "32767", "32768", "70000",
      "-1", "65535", "2147483648", "9223372036854775807", "TRUE", "false", "2024-02-29",
      "2023-02-29", "10:30", "25:00", "2024-02-29 10:30", "2024-02-29 10:30:15.250"};
  for (const std::uint32_t locale : {0u, 1033u, 1031u, 1036u}) {
    // Constructed anew for each locale, so the starting formats are restored before the next
    // locale is loaded.
    TWithLocale withLocale(locale);
    for (const Rule& rule : rules) {
      for (const char* text : texts) {
        SCOPED_TRACE(::testing::Message() << "locale " << locale << " type " << int(rule.type)
                                          << " '" << text << "'");
        std::vector<std::uint8_t> buffer = TextBuffer(text);
        // The same size is passed for source and target. It matters only for the source, as the
        // targets here are all of fixed width.
        const auto size = static_cast<std::uint16_t>(std::strlen(text) + 1);
        const bool converts = ConvertValue(dtString, size, buffer, 2, size, rule.type);
        if (rule.exact) {
          // Equality tests both directions: a text the validator refuses must also fail to
          // convert.
          EXPECT_EQ(rule.valid(text), converts);
        } else if (rule.valid(text)) {
          EXPECT_TRUE(converts);
        }
      }
    }
  }
}

TEST(ConvertValue, BcdTextTakesThePointUnderACommaLocale) {
  TWithLocale german(1031);
  for (const char* text : {"1.5", "1,5"}) {
    SCOPED_TRACE(text);
    std::vector<std::uint8_t> buffer = TextBuffer(text);
    // Both spellings have to give the same value, so a default written with a point keeps working
    // under a locale that uses a comma. Size 4 is three characters plus the terminator.
    ASSERT_TRUE(ConvertValue(dtString, 4, buffer, 2, kBcdSize, dtBcd));
    std::int64_t currency = 0;
    ASSERT_TRUE(TryBcdToCurrency(LoadBcd(buffer.data()), currency));
    EXPECT_EQ(currency, 15000);
  }
}

}  // namespace
}  // namespace korvel
