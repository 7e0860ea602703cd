// Custom function declarations and the function table the engine builds
// from them at start.

#include <gtest/gtest.h>

#include <string>

#include "components/function_declarations.h"
#include "components/korvel_engine.h"
#include "components/tests/component_fixture.h"

namespace korvel {
namespace {

using testing::ComponentsFixture;
using testing::MessageOf;

// Follows custom function declarations from the engine's collection into the table its core uses.
// Declare fills the collection while the engine is stopped; SetActive(true) checks the
// declarations and builds the table, and SetActive(false) empties it again. While the engine runs,
// the declarations and the collection as a whole refuse changes. A declaration that fails its
// check stops the start and leaves no entries behind. The last test stands apart and checks the
// two free functions that translate between field types and the engine's type and subtype numbers.
class FunctionDeclarations : public ComponentsFixture {
 protected:
  // Adds to the engine's own collection and returns the new item, so a case can go on adding
  // parameters. The name is set before the result type, so declaring a name already in use would
  // write the type of the first function with that name.
  TKORVELFunction& Declare(const std::string& name, TFieldType result,
                           std::initializer_list<TFieldType> params = {}) {
    TKORVELFunction& function = *engine_->Functions().Add();
    function.SetName(name);
    function.SetResultType(result);
    for (TFieldType type : params) function.Params().Add()->SetDataType(type);
    return function;
  }
};

TEST_F(FunctionDeclarations, TheTableHoldsNamesAndTypesAtStart) {
  // The name is longer than the table keeps: 200 characters go in and the first 128 are stored.
  Declare(std::string(200, 'n'), ftMemo, {ftInteger, ftCurrency, ftGuid});
  Declare("Plus", ftLargeint, {ftAutoInc});
  engine_->SetActive(true);
  const TCustomFunctionTable& table = engine_->Core().CustomFunctions();
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.At(0).Name, std::string(128, 'n'));
  // One field type becomes a pair of numbers in the table: ftMemo is stored as type 3 with subtype
  // 22, ftCurrency as 7 with 21 and ftGuid as 1 with 50.
  EXPECT_EQ(table.At(0).ResultType, 3);
  EXPECT_EQ(table.At(0).ResultSubType, 22);
  ASSERT_EQ(table.At(0).Params.size(), 3u);
  EXPECT_EQ(table.At(0).Params[0].DataType, 6);
  EXPECT_EQ(table.At(0).Params[1].DataType, 7);
  EXPECT_EQ(table.At(0).Params[1].SubType, 21);
  EXPECT_EQ(table.At(0).Params[2].DataType, 1);
  EXPECT_EQ(table.At(0).Params[2].SubType, 50);
  // Declared as "Plus" and found as "PLUS", so the core's lookup ignores case.
  EXPECT_NE(engine_->Core().FindCustomFunction("PLUS"), nullptr);
  EXPECT_EQ(table.At(1).Params[0].SubType, 29);
  // Declarations are frozen while the engine runs.
  EXPECT_EQ(MessageOf([&] { engine_->Functions().Items(1)->SetResultType(ftInteger); }),
            kEngineActiveMessage);
  EXPECT_EQ(MessageOf([&] { engine_->Functions().Items(1)->Params().Items(0)->SetDataType(ftWord); }),
            kEngineActiveMessage);
  engine_->SetActive(false);
  EXPECT_EQ(engine_->Core().CustomFunctions().Count(), 0u);
}

// Each bad declaration makes the start fail with its message, and the
// engine stays stopped with an empty table.
TEST_F(FunctionDeclarations, BadDeclarationsStopTheStart) {
  struct Case {
    const char* what;
    std::function<void()> declare;
    std::string message;
  };
  const Case cases[] = {
      {"no result type", [&] { Declare("F", ftUnknown); }, "No function result type for function 'F'"},
      {"untyped parameter", [&] { Declare("G", ftInteger, {ftInteger, ftUnknown}); },
       "Function parameter data type missing for function 'G'"},
      {"65 parameters",
       [&] {
         TKORVELFunction& f = Declare("H", ftInteger);
         for (int i = 0; i < 65; ++i) f.Params().Add()->SetDataType(ftInteger);
       },
       "Function 'H' has more than 64 parameters"},
      {"1024 functions",
       [&] {
         // "Good" is already declared when this runs, so F0 is the second function and F1022 the
         // 1024th, the first one past the limit of 1023. That is why the message names F1022.
         for (int i = 0; i < 1023; ++i) Declare("F" + std::to_string(i), ftInteger);
       },
       "Function 'F1022' does not fit: at most 1023 functions can be declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's bad declaration, which would otherwise stop this start as well.
    engine_->Functions().Clear();
    // A valid function goes first, so the count of 0 after the failed start shows that no partly
    // built table remains.
    Declare("Good", ftInteger, {ftString});
    c.declare();
    EXPECT_EQ(MessageOf([&] { engine_->SetActive(true); }), c.message);
    EXPECT_FALSE(engine_->Active());
    EXPECT_EQ(engine_->Core().CustomFunctions().Count(), 0u);
  }
  // 64 parameters and 1023 functions fit.
  engine_->Functions().Clear();
  // 1022 functions here and "Wide" below make exactly 1023, and "Wide" has exactly 64 parameters,
  // so both limits are met at once.
  for (int i = 0; i < 1022; ++i) Declare("F" + std::to_string(i), ftInteger);
  TKORVELFunction& wide = Declare("Wide", ftInteger);
  for (int i = 0; i < 64; ++i) wide.Params().Add()->SetDataType(ftSmallint);
  engine_->SetActive(true);
  EXPECT_EQ(engine_->Core().CustomFunctions().Count(), 1023u);
}

TEST_F(FunctionDeclarations, LookupByNameAndTheFirstOfANameCounts) {
  TKORVELFunction& first = Declare("Twice", ftInteger);
  // Built by hand and not through Declare, which would also set a result type; this way the type
  // read below can only come from the first function.
  TKORVELFunction& second = *engine_->Functions().Add();
  second.SetName("TWICE");
  EXPECT_EQ(engine_->Functions().FindFunction("twice"), &first);
  EXPECT_EQ(MessageOf([&] { (void)engine_->Functions().FunctionByName("Nope"); }),
            "Function 'Nope' not found");
  // The duplicate reads and writes the first one's result type.
  EXPECT_EQ(second.ResultType(), ftInteger);
  // The write lands on the first function, so first reads ftFloat. The display name follows it
  // too: "Twice", not the "TWICE" given to the duplicate.
  second.SetResultType(ftFloat);
  EXPECT_EQ(first.ResultType(), ftFloat);
  EXPECT_EQ(second.DisplayName(), "Twice");

  // A collection without an owner can still take a copy. Assign keeps both items although their
  // names match.
  TKORVELFunctions copy(nullptr);
  copy.Assign(engine_->Functions());
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->ResultType(), ftFloat);
  engine_->SetActive(true);
  EXPECT_EQ(MessageOf([&] { engine_->SetFunctions(copy); }), kEngineActiveMessage);
}

TEST(FieldTypeMap, BothTablesAgreeOnStoredTypes) {
  const TFieldType stored[] = {ftString,  ftSmallint, ftInteger,   ftWord,     ftBoolean,
                               ftFloat,   ftCurrency, ftBCD,       ftDate,     ftTime,
                               ftDateTime, ftBytes,   ftVarBytes,  ftAutoInc,  ftBlob,
                               ftMemo,    ftGraphic,  ftFixedChar, ftWideString, ftLargeint,
                               ftGuid};
  for (TFieldType type : stored) {
    // Goes to the engine's pair and back again, so a type changed in only one of the two maps
    // fails here under its own name.
    const TEngineFieldType engine = FieldTypeToEngineType(type);
    EXPECT_EQ(EngineTypeToFieldType(engine.DataType, engine.SubType), type) << FieldTypeName(type);
  }
  EXPECT_EQ(FieldTypeToEngineType(ftMemo), (TEngineFieldType{3, 22}));
  // The way back is not one to one: subtypes 22 and 33 of type 3 both give ftMemo, though ftMemo
  // itself is written as 22.
  EXPECT_EQ(EngineTypeToFieldType(3, 33), ftMemo);
  EXPECT_EQ(EngineTypeToFieldType(3, 30), ftBlob);
  EXPECT_EQ(EngineTypeToFieldType(19, 0), ftLargeint);
  EXPECT_EQ(EngineTypeToFieldType(24, 0), ftUnknown);
  // A field type without an engine counterpart gives the pair 0, 0 and does not raise.
  EXPECT_EQ(FieldTypeToEngineType(ftWideMemo), (TEngineFieldType{0, 0}));
  // Types a table never stores still have engine numbers of their own.
  const std::pair<TFieldType, TEngineFieldType> unstored[] = {
      {ftCursor, {17, 0}}, {ftADT, {20, 0}},     {ftArray, {21, 0}},
      {ftReference, {22, 0}}, {ftDataSet, {23, 0}}, {ftOraClob, {3, 0}}};
  for (const auto& [type, engine] : unstored) EXPECT_EQ(FieldTypeToEngineType(type), engine) << FieldTypeName(type);
}

}  // namespace
}  // namespace korvel
