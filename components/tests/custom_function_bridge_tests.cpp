// The custom-function bridge: arguments loaded from the engine's parameter
// block (bounded by it), the handler's result converted to the declared
// type, and a whole call through the engine core.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "components/custom_function_result.h"
#include "components/korvel_engine.h"
#include "components/korvel_params.h"
#include "components/tests/component_fixture.h"
#include "foundation/native_value.h"
#include "testing/engine_test_support.h"

namespace korvel {
namespace {

using testing::ComponentsFixture;

// Checks the path of a custom function call: arguments are loaded from a block of slots, a handler
// computes a value, and that value is converted to the bytes of the declared result type. The
// conversion and the loading are tested alone first, the loading also with random descriptors that
// may point outside the block, and the last test sends one call through the engine core. Expected
// results are byte vectors built by two small helpers, zero-terminated for text and the plain
// memory image for other values; an empty vector stands for NULL.
std::vector<std::uint8_t> Text(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// The argument's type sets the width, so callers spell it out: std::int16_t{1} gives the two bytes
// of a boolean, std::int32_t{17} four and 3.0 eight.
template <class T>
std::vector<std::uint8_t> Bytes(T value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// A value that cannot be converted gives NULL and no error. The declared type decides the limit:
// 10,000 characters are cut to 512 plus the terminator for a string, but stay whole for a memo. An
// integer becomes "42" for a string, yet NULL for a BLOB.
TEST(CustomFunctionResult, ByDeclaredTypeAsATable) {
  const std::string long10k(10000, 'x');
  struct Row {
    const char* what;
    TVariant value;
    std::uint8_t type;
    std::uint8_t subType;
    std::vector<std::uint8_t> expected;
  };
  const Row rows[] = {
      {"text for a BLOB", TVariant("abc"), dtBlob, 0, Text("abc")},
      {"text for a memo, whole", TVariant(long10k), dtBlob, 22, Text(long10k)},
      {"integer for a BLOB", TVariant(std::int32_t{5}), dtBlob, 0, {}},
      {"Null for a BLOB", TVariant::Null(), dtBlob, 0, {}},
      {"Empty for an integer", TVariant(), dtInteger, 0, {}},
      {"Null for a string", TVariant::Null(), dtString, 0, {}},
      {"integer for a string", TVariant(std::int32_t{42}), dtString, 0, Text("42")},
      {"10,000 characters for a string", TVariant(long10k), dtString, 0, Text(std::string(512, 'x'))},
      {"text for an integer", TVariant("17"), dtInteger, 0, Bytes(std::int32_t{17})},
      {"bad text for an integer", TVariant("seventeen"), dtInteger, 0, {}},
      {"10,000 characters for an integer", TVariant(long10k), dtInteger, 0, {}},
      {"integer for a float", TVariant(std::int32_t{3}), dtFloat, 0, Bytes(3.0)},
      {"NaN for an integer", TVariant(std::numeric_limits<double>::quiet_NaN()), dtInteger, 0, {}},
      {"small integer for a large integer", TVariant(std::int16_t{-4}), dtLargeInt, 0, Bytes(std::int64_t{-4})},
      {"large integer kept", TVariant(std::int64_t{1} << 40), dtLargeInt, 0, Bytes(std::int64_t{1} << 40)},
      {"boolean for a boolean", TVariant(true), dtBoolean, 0, Bytes(std::int16_t{1})},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, since the loop goes on to the remaining rows after one has
    // failed.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ConvertCustomResult(row.value, row.type, row.subType), row.expected);
  }
  // Currency to BCD keeps its value at scale 4.
  const auto bcd = ConvertCustomResult(TVariant::FromCurrency(12345), dtBcd, 0);
  // The size is asserted first because LoadBcd receives a bare pointer and cannot tell how many
  // bytes lie behind it.
  ASSERT_EQ(bcd.size(), kBcdSize);
  EXPECT_EQ(BcdToCurrency(LoadBcd(bcd.data())), 12345);
}

// A block of slots: presence byte, then the value.
struct TBlock {
  std::vector<FieldDescriptor> descriptors;
  std::vector<std::uint8_t> bytes;
  // Offset points at the presence byte, and StoredSize counts the value without it. "hello" with
  // its terminator takes bytes 0 to 6 with a StoredSize of 6, so a following integer has offset 7
  // and its value at 8 to 11.
  void Add(const std::string& name, std::uint8_t type, std::vector<std::uint8_t> value, bool present = true) {
    FieldDescriptor d;
    d.Number = static_cast<std::int16_t>(descriptors.size() + 1);
    d.Name = name;
    d.DataType = type;
    d.StoredSize = static_cast<std::uint16_t>(value.size());
    // Read before the presence byte is appended; afterwards it would point one byte too far.
    d.Offset = static_cast<std::uint16_t>(bytes.size());
    // An absent value still has its bytes in the block, so a loader that ignored this flag would
    // return them.
    bytes.push_back(present ? 1 : 0);
    bytes.insert(bytes.end(), value.begin(), value.end());
    descriptors.push_back(d);
  }
};

TEST(KORVELParams, LoadsValuesByType) {
  TBlock block;
  block.Add("S", dtString, Text("hello"));
  block.Add("I", dtInteger, Bytes(std::int32_t{-7}));
  block.Add("F", dtFloat, Bytes(2.5));
  // The slot holds a 9 but is marked absent, so the parameter must be null.
  block.Add("N", dtInteger, Bytes(std::int32_t{9}), false);
  block.Add("U", dtString, {'a', 'b'});  // no terminator: ends at its slot
  TKORVELParams params;
  params.LoadFromDescriptors(block.descriptors, block.bytes);
  ASSERT_EQ(params.Count(), 5);
  // Looked up as "s" although it was added as "S": names match without regard to case.
  EXPECT_EQ(params.ParamByName("s")->AsString(), "hello");
  EXPECT_EQ(params.ParamByName("s")->DataType(), ftString);
  EXPECT_EQ(params.ParamByName("I")->AsInteger(), -7);
  EXPECT_EQ(params.ParamByName("I")->DataType(), ftInteger);
  EXPECT_DOUBLE_EQ(params.ParamByName("F")->AsFloat(), 2.5);
  EXPECT_TRUE(params.ParamByName("N")->IsNull());
  EXPECT_EQ(params.ParamByName("U")->AsString(), "ab");
  EXPECT_EQ(params.FindParam("missing"), nullptr);
}

// Random descriptors over a random block: a set whose slots all lie in the
// block loads; any other raises 11308 and leaves the old parameters. ASan
// sees every read.
TEST(KORVELParams, DescriptorsOutsideTheBlockAreRefused) {
  std::mt19937 random(2311);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> bytes(random() % 40);
    // Small values make both zero and nonzero presence bytes common.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 3);
    std::vector<FieldDescriptor> descriptors(1 + random() % 3);
    bool inside = true;
    for (auto& d : descriptors) {
      d.Name = "P";
      const std::uint8_t types[] = {dtString, dtInteger, dtFloat, dtBcd, dtVarBytes, dtTimestamp};
      d.DataType = types[random() % 6];
      d.Offset = static_cast<std::uint16_t>(random() % 48);
      // The size is drawn without regard to the type, so a float may get a three-byte slot. Such a
      // slot inside the block must still load without an error.
      d.StoredSize = static_cast<std::uint16_t>(random() % 40);
      // The presence byte counts too: in a block of 10 bytes, offset 4 with size 5 just fits, and
      // size 6 does not. One slot outside spoils the whole set.
      inside = inside && std::size_t{d.Offset} + 1 + d.StoredSize <= bytes.size();
    }
    TKORVELParams params;
    // A successful load replaces this parameter, and a refused one must leave it, which shows that
    // nothing is changed before the checks are done.
    params.CreateParam(ftInteger, "Old", TParamType::ptInput);
    const ErrorCode code = korvel::testing::CodeOf([&] { params.LoadFromDescriptors(descriptors, bytes); });
    if (inside) {
      EXPECT_EQ(code, KORVEL_NONE) << "round " << round;
      EXPECT_EQ(params.Count(), static_cast<int>(descriptors.size()));
    } else {
      EXPECT_EQ(code, KORVEL_REMOTEINVREQUEST) << "round " << round;
      ASSERT_EQ(params.Count(), 1);
      EXPECT_EQ(params.Items(0)->Name(), "Old");
    }
  }
}

class CustomFunctionBridge : public ComponentsFixture {};

// The function is declared before the engine is activated, and its entry is then found in the core
// under another spelling. The handler doubles 21 into an integer, and the declared string type
// turns that into "42" with a terminator.
TEST_F(CustomFunctionBridge, ACallThroughTheCoreReachesTheEventAndComesBackConverted) {
  TKORVELFunction& declared = *engine_->Functions().Add();
  declared.SetName("Twice");
  declared.SetResultType(ftString);
  declared.Params().Add()->SetDataType(ftInteger);
  std::string seenName;
  engine_->SetOnCustomFunction([&](TKORVELEngine& sender, const std::string& name, TKORVELParams& params,
                                   TVariant& result) {
    EXPECT_EQ(&sender, engine_);
    EXPECT_TRUE(result.IsEmpty());
    seenName = name;
    result = TVariant(params.Items(0)->AsInteger() * 2);
  });
  engine_->SetActive(true);
  const TCustomFunctionEntry* entry = engine_->Core().FindCustomFunction("twice");
  ASSERT_NE(entry, nullptr);

  TBlock block;
  block.Add("X", dtInteger, Bytes(std::int32_t{21}));
  TCustomFunctionCall call;
  // The handler receives the name as the call spells it, not as it was declared.
  call.FunctionName = "TWICE";
  call.Entry = entry;
  call.Params = block.descriptors;
  call.ParamBuffer = block.bytes;
  call.ResultType = entry->ResultType;
  std::vector<std::uint8_t> result;
  engine_->Core().DoCustomFunction(call, result);
  EXPECT_EQ(seenName, "TWICE");
  EXPECT_EQ(result, Text("42"));

  // Without the event the core has no handler: NULL.
  engine_->SetOnCustomFunction(nullptr);
  // The vector still holds "42" from the first call, so an empty result shows that the core clears
  // it.
  engine_->Core().DoCustomFunction(call, result);
  EXPECT_TRUE(result.empty());
}

}  // namespace
}  // namespace korvel
