// The filter "Amount > 100 AND Name LIKE 'S%'" tested on 100,000 records
// laid out as a cursor holds them (25-byte prefix, then per field a has-value
// byte and the data; Amount a float, Name a 40-character string), read
// through a column reader that finds each field by its descriptor as the
// cursor's reader will. Every side tests every record and counts those that
// pass:
// - BM_PreparedFilter: the tree after PrepareExpression (the LIKE is a prefix
//   comparison, 100 a float constant), evaluated per record;
// - BM_PlannedFilter: the prepared tree resolved against the record layout
//   (TConditionPlan), as a cursor's filter scan tests records: both
//   comparisons read the record bytes in place;
// - BM_UnpreparedFilter: the verified tree as it stands (LIKE matched);
// - BM_HandWrittenPredicate: the same test written in C++ over the same
//   buffers: has-value bytes, the double, the first character.
// - BM_HandWrittenThroughReader: that test again, but taking both values
//   through the column reader into column nodes, as any evaluated filter
//   must: the share of the figure the reader seam sets, walk excluded.
// The ratio lines at the end compare each with the hand-written predicate.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "expressions/condition_plan.h"
#include "expressions/evaluator.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "expressions/prepare.h"

namespace {

using namespace korvel;

const int kRecords = korvel::bench::Rows(100'000);
constexpr std::size_t kPrefixSize = 25;
constexpr std::size_t kNameLength = 40;

// One stored field: its has-value byte's offset and its data size.
struct TBenchField {
  const char* Name;
  TDataType Type;
  std::size_t Offset;
  std::size_t Size;
};

constexpr TBenchField kAmount{"Amount", dtFloat, kPrefixSize, 8};
constexpr TBenchField kName{"Name", dtString, kAmount.Offset + 1 + kAmount.Size, kNameLength + 1};
// Rounded up to a multiple of 8, as record buffers are.
constexpr std::size_t kRecordSize = (kName.Offset + 1 + kName.Size + 7) / 8 * 8;
constexpr TBenchField kFields[] = {kAmount, kName};

struct TRecords {
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* At(int i) const { return bytes.data() + static_cast<std::size_t>(i) * kRecordSize; }
};

const TRecords& Records() {
  static const TRecords records = [] {
    TRecords r;
    r.bytes.assign(static_cast<std::size_t>(kRecords) * kRecordSize, 0);
    std::mt19937 random(4711);
    std::uniform_real_distribution<double> amount(0.0, 200.0);
    std::uniform_int_distribution<int> letter(0, 25);
    for (int i = 0; i < kRecords; ++i) {
      std::uint8_t* record = r.bytes.data() + static_cast<std::size_t>(i) * kRecordSize;
      StoreNative<std::int32_t>(record + 1, i + 1);  // own record number
      StoreNative<std::int32_t>(record + 5, i + 1);  // RecordID
      record[kAmount.Offset] = 1;
      StoreNative<double>(record + kAmount.Offset + 1, amount(random));
      record[kName.Offset] = 1;
      char* name = reinterpret_cast<char*>(record + kName.Offset + 1);
      for (std::size_t k = 0; k < kNameLength; ++k) name[k] = static_cast<char>('A' + letter(random));
    }
    return r;
  }();
  return records;
}

// The cursor's column reader: the field by number, NULL when its has-value
// byte is 0, a string sized to its length + 1.
void ReadField(TExpressionOwner* /*owner*/, void* record, TExpToken& column) {
  const TBenchField& field = kFields[column.FieldNumber - 1];
  const auto* data = static_cast<const std::uint8_t*>(record) + field.Offset;
  if (data[0] == 0) {
    std::memset(column.Value(), 0, static_cast<std::size_t>(column.DataSize()));
    column.IsNull = true;
    return;
  }
  column.IsNull = false;
  if (field.Type == dtString) {
    const auto* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = strnlen(text, field.Size - 1);
    column.SetSize(static_cast<std::int32_t>(length + 1));
    std::memcpy(column.Value(), text, length);
    column.Value()[length] = 0;
  } else {
    column.SetSize(static_cast<std::int32_t>(field.Size));
    std::memcpy(column.Value(), data + 1, field.Size);
  }
}

bool ResolveField(void* /*data*/, TExpToken& node) {
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (node.ColumnName == kFields[i].Name) {
      node.FieldNumber = static_cast<std::int16_t>(i + 1);
      node.DataType = kFields[i].Type;
      node.SubType = 0;
      node.Scale = 0;
      node.SetSize(static_cast<std::int32_t>(kFields[i].Size));
      return true;
    }
  }
  return false;
}

TExpTokenPtr VerifiedFilter() {
  TExpressionParser parser(nullptr);
  parser.SetText("Amount > 100 AND Name LIKE 'S%'");
  parser.NextToken();
  TExpTokenPtr tree = parser.ParseOrExpression(pfFilter);
  TExpressionVerifier verifier(nullptr);
  verifier.SetNameResolver(nullptr, &ResolveField);
  verifier.VerifyExpression(*tree, true, true);
  return tree;
}

TEvaluationContext ContextFor(const std::uint8_t* record) {
  TEvaluationContext context;
  context.Record = const_cast<std::uint8_t*>(record);
  context.ColumnReader = &ReadField;
  return context;
}

void RunTree(benchmark::State& state, TExpToken& tree) {
  const TRecords& records = Records();
  std::int64_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (int i = 0; i < kRecords; ++i) {
      EvaluateExpression(tree, ContextFor(records.At(i)));
      passed += ConditionHolds(tree) ? 1 : 0;
    }
    benchmark::DoNotOptimize(passed);
  }
  state.counters["passed"] = static_cast<double>(passed);
  state.counters["ns_per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

void BM_PreparedFilter(benchmark::State& state) {
  TExpTokenPtr tree = VerifiedFilter();
  TExpTokenPtr prepared = PrepareExpression(tree.get(), ContextFor(Records().At(0)), {});
  RunTree(state, *prepared);
}

// The layout of kFields, as the cursor's locator gives its own fields.
bool LocateField(const void* /*data*/, const TExpToken& column, TColumnPlace& place) {
  if (column.FieldNumber < 1 || static_cast<std::size_t>(column.FieldNumber) > std::size(kFields))
    return false;
  const TBenchField& field = kFields[column.FieldNumber - 1];
  place.Offset = static_cast<std::int32_t>(field.Offset);
  place.StoredSize = static_cast<std::int32_t>(field.Size);
  place.Text = field.Type == dtString;
  return true;
}

void BM_PlannedFilter(benchmark::State& state) {
  TExpTokenPtr tree = VerifiedFilter();
  TExpTokenPtr prepared = PrepareExpression(tree.get(), ContextFor(Records().At(0)), {});
  TConditionPlan plan;
  plan.Build(*prepared, &LocateField, nullptr);
  if (plan.DirectSteps() != 2) {
    state.SkipWithError("the plan does not read both columns in place");
    return;
  }
  const TRecords& records = Records();
  std::int64_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (int i = 0; i < kRecords; ++i) passed += plan.Holds(ContextFor(records.At(i))) ? 1 : 0;
    benchmark::DoNotOptimize(passed);
  }
  state.counters["passed"] = static_cast<double>(passed);
  state.counters["ns_per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

void BM_UnpreparedFilter(benchmark::State& state) {
  TExpTokenPtr tree = VerifiedFilter();
  RunTree(state, *tree);
}

void BM_HandWrittenPredicate(benchmark::State& state) {
  const TRecords& records = Records();
  std::int64_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (int i = 0; i < kRecords; ++i) {
      const std::uint8_t* record = records.At(i);
      bool holds = record[kAmount.Offset] != 0 &&
                   LoadNative<double>(record + kAmount.Offset + 1) > 100.0;
      if (holds) {
        const char* name = reinterpret_cast<const char*>(record + kName.Offset + 1);
        holds = record[kName.Offset] != 0 && std::strncmp(name, "S", 1) == 0;
      }
      passed += holds ? 1 : 0;
    }
    benchmark::DoNotOptimize(passed);
  }
  state.counters["passed"] = static_cast<double>(passed);
  state.counters["ns_per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

// The hand-written predicate again, but reading both fields through the
// column reader into column nodes as the evaluator must: the floor the
// reader seam alone sets for any evaluated filter.
void BM_HandWrittenThroughReader(benchmark::State& state) {
  const TRecords& records = Records();
  TExpToken amount(nkColumnName, 0, "Amount");
  TExpToken name(nkColumnName, 0, "Name");
  amount.ColumnName = "Amount";
  name.ColumnName = "Name";
  if (!ResolveField(nullptr, amount) || !ResolveField(nullptr, name)) {
    state.SkipWithError("fields not found");
    return;
  }
  std::int64_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (int i = 0; i < kRecords; ++i) {
      void* record = const_cast<std::uint8_t*>(records.At(i));
      ReadField(nullptr, record, amount);
      bool holds = !amount.IsNull && LoadNative<double>(amount.Value()) > 100.0;
      if (holds) {
        ReadField(nullptr, record, name);
        holds = !name.IsNull && name.Value()[0] == 'S';
      }
      passed += holds ? 1 : 0;
    }
    benchmark::DoNotOptimize(passed);
  }
  state.counters["passed"] = static_cast<double>(passed);
  state.counters["ns_per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

BENCHMARK(BM_HandWrittenPredicate)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_HandWrittenThroughReader)
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_PreparedFilter)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_PlannedFilter)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(bench::kWarmUpSeconds);
BENCHMARK(BM_UnpreparedFilter)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(bench::kWarmUpSeconds);

}  // namespace

KORVEL_BENCH_RATIO_MAIN({"BM_PlannedFilter", "BM_HandWrittenPredicate"},
                        {"BM_PreparedFilter", "BM_HandWrittenPredicate"},
                        {"BM_UnpreparedFilter", "BM_HandWrittenPredicate"},
                        {"BM_HandWrittenThroughReader", "BM_HandWrittenPredicate"});
