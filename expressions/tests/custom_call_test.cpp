// Calls of the application's functions through a recording handler: the
// descriptors and parameter buffer it receives, long texts through the value
// slot, and the results it may give back.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "expressions/cast_and_custom.h"
#include "expressions/tests/eval_fixture.h"
#include "storage/engine/custom_value_slot.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

using eval_test::TTestRecord;

// The table the columns of these calls belong to.
class TOrders : public TExpressionOwner, public TExpressionSource {
 public:
  bool TextSearch(std::int16_t, std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  std::int32_t TextOccurs(std::int16_t, std::string_view, std::string_view,
                          std::string_view) override {
    return 0;
  }
  std::int32_t GetLastAutoIncValue() override { return 0; }
  // The name given here becomes the front of a column argument's parameter name: with this owner,
  // the column Amount in second place is handed over as Orders_Amount_2.
  std::string TableName() const override { return "Orders"; }
};

// What one call handed over, copied while the call ran.
struct TRecordedCall {
  std::string FunctionName;
  std::vector<FieldDescriptor> Params;
  std::vector<std::uint8_t> Buffer;
  std::uint8_t ResultType = 0;
  std::string SlotText;  // the text behind a value slot, when one was passed
  // Parameter count of the registered entry the call was matched to; 0 also stands for a call that
  // came without an entry.
  std::size_t EntryParams = 0;
};

// Evaluates hand-built call nodes against two registered functions. SetUp fills the engine's
// function table and the context, Record installs the handler, and calls_ collects what that
// handler saw. The nodes skip the verifier, so the helpers set types and sizes themselves.
class CustomCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDataEngine& engine = GetDataEngine();
    engine.SetLoadFunctionsHandler([](TCustomFunctionTable& table) {
      table.Add({"MyFunc", dtInteger, 0, {{dtString, 0}, {dtBcd, 0}}});
      table.Add({"Echo", dtString, 0, {{dtString, 0}}});
    });
    // The load runs the handler installed above, so the handler has to be in place first;
    // otherwise the two entries would be missing when a test calls them.
    engine.LoadCustomFunctions();
    context_.Record = &record_;
    context_.Owner = &orders_;
    context_.ColumnReader = &eval_test::ReadTestColumn;
  }
  void TearDown() override {
    TDataEngine& engine = GetDataEngine();
    // The installed handler holds a pointer to this fixture, while the engine comes from a global
    // accessor and outlives it. Dropping the handler here keeps a later call from reaching a
    // destroyed fixture.
    engine.SetOnCustomFunction({});
    engine.SetLoadFunctionsHandler({});
    engine.FreeCustomFunctions();
  }

  // Installs a handler that records each call and answers with result (or
  // throws when fail is set).
  void Record(std::vector<std::uint8_t> result, bool fail = false) {
    // The result and the fail flag are captured by value because both are gone once Record
    // returns, while the handler runs later, inside EvaluateExpression.
    GetDataEngine().SetOnCustomFunction(
        [this, result, fail](const TCustomFunctionCall& call, std::vector<std::uint8_t>& out) {
          TRecordedCall recorded;
          recorded.FunctionName = call.FunctionName;
          recorded.Params.assign(call.Params.begin(), call.Params.end());
          recorded.Buffer.assign(call.ParamBuffer.begin(), call.ParamBuffer.end());
          recorded.ResultType = call.ResultType;
          recorded.EntryParams = call.Entry != nullptr ? call.Entry->Params.size() : 0;
          for (const FieldDescriptor& param : call.Params) {
            if (param.DataType == kValueSlotType) {
              // A parameter's offset points at its one-byte indicator, so the slot itself starts
              // one byte further on. The slot merely points at the text, which is why the
              // characters are copied while the call is still running.
              const TCustomValueSlot slot = ReadValueSlot(call.ParamBuffer.data() + param.Offset + 1);
              recorded.SlotText.assign(reinterpret_cast<const char*>(slot.Data),
                                       static_cast<std::size_t>(slot.Length));
            }
          }
          // The call is stored before the throw, so a failing handler still leaves its record and
          // the test can count it.
          calls_.push_back(std::move(recorded));
          if (fail) throw std::runtime_error("handler failed");
          out = result;
        });
  }

  static TExpTokenPtr Text(const std::string& text) {
    auto node = NewExpToken(nkConstantValue, 0, "'" + text + "'");
    node->SetStringValue(text);
    return node;
  }
  static TExpTokenPtr ColumnNode(const char* name) {
    auto node = NewExpToken(nkColumnName, 0, name);
    node->ColumnName = name;
    const auto* column = eval_test::FindColumn(name);
    // Field numbers are 1-based: the first column of the table gets 1, and TTestRecord::ByNumber
    // takes the one off again. The name must exist in the table, since the lookup result is used
    // unchecked.
    node->FieldNumber = static_cast<std::int16_t>(column - eval_test::Columns().data() + 1);
    node->DataType = column->Type;
    node->SubType = column->Subtype;
    node->Scale = column->Scale;
    node->SetSize(column->Size);
    return node;
  }
  template <class... Args>
  static TExpTokenPtr Call(const char* name, TDataType resultType, Args... arguments) {
    auto node = NewExpToken(nkFunctionName, fcCustomFunction, name);
    node->DataType = resultType;
    // Text results get room for 100 bytes, everything else 4, so a result type other than text
    // must be four bytes wide, as dtInteger is.
    node->SetSize(resultType == dtString ? 100 : 4);
    (node->AddArgument(std::move(arguments)), ...);
    return node;
  }

  TTestRecord record_;
  TOrders orders_;
  TEvaluationContext context_;
  std::vector<TRecordedCall> calls_;
};

std::vector<std::uint8_t> Int32Bytes(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  StoreNative(bytes.data(), value);
  return bytes;
}

TEST_F(CustomCallTest, DescriptorsAndParameterBuffer) {
  Record(Int32Bytes(42));
  TBcd amount;
  // Currency is an integer with four implied decimals: 125000 / 10000 = 12.5.
  CurrencyToBcd(4, amount, 125000);  // 12.5
  record_.Set("Amount", amount);
  auto node = Call("MyFunc", dtInteger, Text("abc"), ColumnNode("Amount"));
  EvaluateExpression(*node, context_);

  ASSERT_EQ(calls_.size(), 1u);
  const TRecordedCall& call = calls_[0];
  // The node was named MyFunc; the handler receives the name in upper case.
  EXPECT_EQ(call.FunctionName, "MYFUNC");
  EXPECT_EQ(call.ResultType, dtInteger);
  EXPECT_EQ(call.EntryParams, 2u);
  ASSERT_EQ(call.Params.size(), 2u);

  const FieldDescriptor& first = call.Params[0];
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(first.Name, "Param_1");
  EXPECT_EQ(first.DataType, dtString);
  // The stored size counts the terminator and the declared size does not: "abc" gives 4 and 3.
  EXPECT_EQ(first.StoredSize, 4);
  EXPECT_EQ(first.DeclaredSize, 3);
  EXPECT_EQ(first.Offset, 0);
  const FieldDescriptor& second = call.Params[1];
  EXPECT_EQ(second.Number, 2);
  EXPECT_EQ(second.Name, "Orders_Amount_2");
  EXPECT_EQ(second.DataType, dtBcd);
  EXPECT_EQ(second.StoredSize, 34);
  EXPECT_EQ(second.StoredDecimals, 4);
  // The first parameter takes one indicator byte plus 4 bytes of text, at 0 to 4, so the second
  // begins at 5.
  EXPECT_EQ(second.Offset, 5);

  // Each parameter costs its stored size plus one indicator byte: 1 + 4 for the text and 1 + 34
  // for the BCD value, 40 bytes together.
  ASSERT_EQ(call.Buffer.size(), 5u + 35u);
  EXPECT_EQ(call.Buffer[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&call.Buffer[1])), "abc");
  EXPECT_EQ(call.Buffer[5], 1);
  std::int64_t currency = 0;
  // The BCD value lies at 6, just past its own indicator at 5.
  ASSERT_TRUE(TryBcdToCurrency(LoadBcd(&call.Buffer[6]), currency));
  EXPECT_EQ(currency, 125000);

  EXPECT_FALSE(node->IsNull);
  EXPECT_EQ(LoadNative<std::int32_t>(node->Value()), 42);
}

TEST_F(CustomCallTest, NamesFallBackToTheQualifier) {
  Record(Int32Bytes(1));
  // Without an owner there is no table name to put in front, so the column's qualifier takes its
  // place.
  context_.Owner = nullptr;
  auto column = ColumnNode("Amount");
  column->TableQualifier = "Q";
  auto node = Call("myfunc", dtInteger, Text(std::string(70, 'n')), std::move(column));
  EvaluateExpression(*node, context_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].FunctionName, "MYFUNC");
  EXPECT_EQ(calls_[0].Params[1].Name, "Q_Amount_2");
}

TEST_F(CustomCallTest, BlankTextIndicators) {
  Record(Int32Bytes(1));
  record_.SetText("F", "   ");
  struct TCase {
    // A function rather than a node, because every case needs a fresh node to hand over to Call.
    // The lambdas capture nothing and therefore convert to a plain pointer.
    TExpTokenPtr (*Make)();
    std::uint8_t Indicator;
    const char* Text;
  };
  // Constants lose their trailing blanks, and one that is all blanks goes over as NULL with
  // indicator 0. The column F keeps its three blanks and counts as a value. A NULL leaves an empty
  // text in the buffer.
  const TCase cases[] = {
      {[] { return Text("   "); }, 0, ""},
      {[] { return Text("ab  "); }, 1, "ab"},
      {[] { return ColumnNode("F"); }, 1, "   "},
      {[] {
         auto node = Text("x");
         node->IsNull = true;
         return node;
       },
       0, ""},
  };
  for (const TCase& c : cases) {
    calls_.clear();
    auto node = Call("Echo", dtString, c.Make());
    EvaluateExpression(*node, context_);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].Buffer[0], c.Indicator) << c.Text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&calls_[0].Buffer[1])), c.Text);
  }
}

TEST_F(CustomCallTest, LongTextTravelsThroughTheSlot) {
  Record({'o', 'k'});
  const std::string text(600, 'T');
  auto node = Call("Echo", dtString, Text(text));
  EvaluateExpression(*node, context_);
  ASSERT_EQ(calls_.size(), 1u);
  const FieldDescriptor& param = calls_[0].Params[0];
  EXPECT_EQ(param.DataType, kValueSlotType);
  EXPECT_EQ(param.SubType, kValueSlotSubtype);
  EXPECT_EQ(param.StoredSize, kValueSlotSize);
  EXPECT_EQ(calls_[0].Buffer.size(), static_cast<std::size_t>(kValueSlotSize) + 1);
  EXPECT_EQ(calls_[0].Buffer[0], 1);
  EXPECT_EQ(calls_[0].SlotText, text);
  // The length in the slot is that of the text alone, without a terminator.
  EXPECT_EQ(ReadValueSlot(&calls_[0].Buffer[1]).Length, 600);
  // The text result came back without a terminator and got one.
  EXPECT_FALSE(node->IsNull);
  // Two characters and the added terminator.
  EXPECT_EQ(node->DataSize(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->Value())), "ok");
}

TEST_F(CustomCallTest, ResultsThatCannotBeTheValueGiveNull) {
  struct TCase {
    std::vector<std::uint8_t> Result;
    bool IsNull;
  };
  // An integer result must be exactly four bytes: three, five or none at all give NULL instead of
  // a cut or padded number.
  const TCase cases[] = {
      {Int32Bytes(7), false},
      {{1, 2, 3}, true},
      {{1, 2, 3, 4, 5}, true},
      {{}, true},
  };
  for (const TCase& c : cases) {
    Record(c.Result);
    auto node = Call("MyFunc", dtInteger, Text("a"), ColumnNode("Amount"));
    // Filling the value with a pattern beforehand proves that a refused result also clears the
    // bytes, not just sets the flag.
    std::memset(node->Value(), 0x5A, 4);
    EvaluateExpression(*node, context_);
    EXPECT_EQ(node->IsNull, c.IsNull) << c.Result.size();
    if (c.IsNull) {
      EXPECT_EQ(LoadNative<std::int32_t>(node->Value()), 0);
    }
  }
}

TEST_F(CustomCallTest, NoHandlerOrAFailingOneGivesNull) {
  auto node = Call("Echo", dtString, Text("a"));
  node->SetStringValue("stale");
  node->DataType = dtString;
  // Record has not run yet in this test, so the engine has no handler, and the stale text must be
  // wiped.
  EvaluateExpression(*node, context_);
  EXPECT_TRUE(node->IsNull);
  EXPECT_EQ(node->Value()[0], 0);

  Record({'x', 0}, /*fail=*/true);
  auto failing = Call("Echo", dtString, Text("a"));
  EXPECT_NO_THROW(EvaluateExpression(*failing, context_));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(failing->IsNull);

  // Inside a larger tree the evaluation goes on.
  auto tree = verifier_test::Binary(ocEqual, "=", Call("Echo", dtString, Text("a")), Text("x"));
  // Preset to true, so the 0 checked below can only have been written by the evaluation.
  tree->SetBooleanValue(true);
  EvaluateExpression(*tree, context_);
  EXPECT_EQ(LoadNative<std::int16_t>(tree->Value()), 0);
}

TEST_F(CustomCallTest, MalformedCallsRaise) {
  Record(Int32Bytes(1));
  auto unknown = Call("Nobody", dtInteger, Text("a"));
  auto fewer = Call("MyFunc", dtInteger, Text("a"));
  auto nilArgument = Call("MyFunc", dtInteger, Text("a"));
  // The count is raised without supplying a node, so the number of arguments fits the entry but
  // the second one is empty.
  nilArgument->SetArgumentCount(2);
  for (TExpToken* node : {unknown.get(), fewer.get(), nilArgument.get()}) {
    const auto raised = verifier_test::Raised([&] { EvaluateExpression(*node, context_); });
    ASSERT_TRUE(raised) << node->Text;
    EXPECT_EQ(raised->Code, KORVEL_SQLPARSE);
  }
  // The checks come before the handler is asked, so none of the three calls reached it.
  EXPECT_TRUE(calls_.empty());

  // Extra arguments beyond the entry's count are not passed.
  auto extra = Call("Echo", dtString, Text("a"), Text("b"));
  EvaluateExpression(*extra, context_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Params.size(), 1u);
}

}  // namespace
}  // namespace korvel
