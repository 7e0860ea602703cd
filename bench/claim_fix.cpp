// "Fix" of an 835 file of 100,000 claims against a Claim table of 100,000
// rows, the lines in memory and the table open (warm).
//
// Ours: the utility's fixer (app/claim_fixer.h) over a TStringList of the
// file's lines, looking each claim up through the Claim table component
// (app/claim_table_lookup.h: TKORVELTable opened by IndexFieldNames
// "Number", FindKey, "Number" as integer and "Patient ID" as string), each
// fixed claim line put back into the list.
// Also measured, to show where the time goes: the same fixer with the
// claims looked up through a TDataCursor on the same table (FindKey from a
// record image, both fields read from the record buffer), and through the
// peer's hash map.
// Peer: a plain loop over a std::vector of the same lines doing the same
// per-line work (ISA delimiters, the REF*EA* check, the element split, the
// decimal conversion, the rebuild with "*" and "~"), looking claims up in
// a std::unordered_map<int, std::string>.
// Each iteration starts from the unfixed lines; restoring them is not
// timed. Every benchmark warms up untimed first; the scratch folder is
// removed at exit.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/claim_fixer.h"
#include "app/claim_table_lookup.h"
#include "app/segment_file.h"
#include "app/str_to_int.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "components/component_globals.h"
#include "components/korvel_database.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"
#include "foundation/paths.h"
#include "framework/strings.h"

namespace korvel {
namespace {

const std::int32_t kClaims = bench::Rows(100'000);

std::string PatientOf(std::int32_t number) { return "P" + std::to_string(number * 7 % 1'000'003); }

// The claim lookup over an open cursor on the Claim table.
class TCursorClaimLookup final : public TClaimLookup {
 public:
  explicit TCursorClaimLookup(TDataCursor& cursor)
      : cursor_(cursor), key_(cursor.RecordSize(), 0), record_(cursor.RecordSize(), 0) {}
  void Activate() override {}
  bool FindPatientId(std::int32_t number, std::string& patientId) override {
    cursor_.SetFieldValue(1, key_.data(), false, false, &number);
    if (!cursor_.FindKey(false, key_.data(), record_.data(), 0, false, 0)) return false;
    bool isNull = false;
    std::int32_t found = 0;
    cursor_.GetFieldValue(1, record_.data(), isNull, &found);
    if (isNull || found != number) return false;
    char text[32] = {};
    cursor_.GetFieldValue(2, record_.data(), isNull, text);
    patientId = isNull ? std::string() : std::string(text);
    return true;
  }

 private:
  TDataCursor& cursor_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> record_;
};

class TClaimData {
 public:
  static TClaimData& Get() {
    static TClaimData data;
    return data;
  }
  TDataCursor& Cursor() { return *cursor_; }
  TKORVELTable& Table() { return *table_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  const std::unordered_map<int, std::string>& Map() const { return map_; }

 private:
  // The table and cursor are closed and the scratch folder removed at exit.
  ~TClaimData() {
    try {
      table_->Close();
      cursor_->CloseCursor(false);
    } catch (...) {
    }
    try {
      bench::RemoveTree(path_);
    } catch (...) {
    }
  }

  TClaimData() : path_(bench::MakeTempDir()) {
    StartupComponents();
    TKORVELEngine& engine = *GetDefaultEngine();
    // Caches that hold the whole table (warm), as in the other table
    // benchmarks; the default buffer counts would keep evicting pages.
    engine.SetMaxTableDataBufferSize(1 << 28);
    engine.SetMaxTableDataBufferCount(1 << 20);
    engine.SetMaxTableIndexBufferSize(1 << 28);
    engine.SetMaxTableIndexBufferCount(1 << 18);
    {
      TKORVELTable maker(nullptr);
      maker.SetDatabaseName(path_);
      maker.SetTableName("Claim");
      maker.FieldDefs().Add(0, "Number", ftInteger, 0, true);
      maker.FieldDefs().Add(0, "Patient ID", ftString, 16, false);
      maker.IndexDefs().Add("", "Number", ixPrimary | ixUnique);
      maker.CreateTable();
    }
    database_ = GetDefaultSession()->OpenDatabase(NormalizeSlashes(path_));
    cursor_ = std::make_unique<TDataCursor>(*database_->Handle());
    cursor_->SetTableName("Claim");
    cursor_->OpenCursor();
    std::vector<std::uint8_t> record(cursor_->RecordSize());
    for (std::int32_t number = 1; number <= kClaims; ++number) {
      const std::string patient = PatientOf(number);
      cursor_->ClearRecordBuffer(record.data());
      cursor_->SetFieldValue(1, record.data(), false, false, &number);
      cursor_->SetFieldValue(2, record.data(), false, false, patient.c_str());
      cursor_->AppendRecord(record.data(), false, false, false, false, true);
      map_.emplace(number, patient);
    }
    cursor_->SelectIndexNumber(0);
    table_ = std::make_unique<TKORVELTable>(nullptr);
    table_->SetDatabaseName(path_);
    table_->SetTableName("Claim");
    table_->SetIndexFieldNames("Number");
    table_->Open();

    lines_.push_back(
        "ISA*00*          *00*          *ZZ*SUBMITTERID    *ZZ*RECEIVERID     *261213*0700*^*00501*000000001*0*P*:~");
    lines_.push_back("GS*HP*SENDER*RECEIVER*20261213*0700*1*X*005010X221A1~");
    lines_.push_back("ST*835*0001~");
    for (std::int32_t number = 1; number <= kClaims; ++number) {
      // Not in table order.
      const auto claim = static_cast<std::int32_t>(std::int64_t{number} * 7919 % kClaims + 1);
      lines_.push_back("CLP*" + std::to_string(claim) + "*1*150*100**12*CN" + std::to_string(claim) + "~");
      lines_.push_back("NM1*QC*1*DOE*JOHN****MI*X" + std::to_string(claim) + "~");
      lines_.push_back("REF*EA*" + PatientOf(claim) + "~");
    }
    lines_.push_back("SE*" + std::to_string(lines_.size() - 1) + "*0001~");
  }

  std::string path_;
  TKORVELDatabase* database_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TKORVELTable> table_;
  std::vector<std::string> lines_;
  std::unordered_map<int, std::string> map_;
};

// One "Fix" per iteration over a fresh copy of the file's lines.
void RunFixer(benchmark::State& state, TClaimData& data, TClaimLookup& lookup) {
  TClaimFixer fixer(lookup);
  TStringList lines;
  for (auto _ : state) {
    state.PauseTiming();
    lines.Clear();
    for (const std::string& line : data.Lines()) lines.Add(line);
    state.ResumeTiming();
    fixer.Run(lines);
    if (fixer.Mismatch()) state.SkipWithError("mismatch");
  }
  state.SetItemsProcessed(state.iterations() * kClaims);
}

void BM_FixerOverTable(benchmark::State& state) {
  TClaimData& data = TClaimData::Get();
  TClaimTableLookup lookup(data.Table());
  RunFixer(state, data, lookup);
}

void BM_FixerOverCursor(benchmark::State& state) {
  TClaimData& data = TClaimData::Get();
  TCursorClaimLookup lookup(data.Cursor());
  RunFixer(state, data, lookup);
}

// The fixer over the peer's map: what the rules cost apart from the table.
class TMapClaimLookup final : public TClaimLookup {
 public:
  explicit TMapClaimLookup(const std::unordered_map<int, std::string>& map) : map_(map) {}
  void Activate() override {}
  bool FindPatientId(std::int32_t number, std::string& patientId) override {
    const auto it = map_.find(number);
    if (it == map_.end()) return false;
    patientId = it->second;
    return true;
  }

 private:
  const std::unordered_map<int, std::string>& map_;
};

void BM_FixerOverUnorderedMap(benchmark::State& state) {
  TClaimData& data = TClaimData::Get();
  TMapClaimLookup lookup(data.Map());
  RunFixer(state, data, lookup);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void BM_PlainLoopOverUnorderedMap(benchmark::State& state) {
  TClaimData& data = TClaimData::Get();
  const std::unordered_map<int, std::string>& map = data.Map();
  std::vector<std::string> lines;
  std::vector<std::string> elements;
  for (auto _ : state) {
    state.PauseTiming();
    lines = data.Lines();
    state.ResumeTiming();
    std::string separator;
    std::string terminator;
    std::string patient;
    bool mismatch = false;
    for (std::string& line : lines) {
      if (StartsWith(line, "ISA*")) {
        separator = line.substr(3, 1);
        terminator = line.size() >= 106 ? line.substr(105, 1) : "";
      }
      if (!patient.empty() && StartsWith(line, "REF*EA*") && line.find(patient) != 7) mismatch = true;
      if (!StartsWith(line, "CLP*")) continue;
      SplitSegmentElements(line, separator, terminator, elements);
      std::int32_t number = 0;
      if (elements.size() < 2 || !TryStrToInt(elements[1], number)) continue;
      const auto it = map.find(number);
      if (it == map.end() || it->second.empty()) continue;
      patient = it->second;
      std::string fixed = elements[0] + "*" + patient;
      for (std::size_t i = 2; i < elements.size(); ++i) {
        fixed += '*';
        fixed += elements[i];
      }
      fixed += '~';
      line = std::move(fixed);
    }
    if (mismatch) state.SkipWithError("mismatch");
  }
  state.SetItemsProcessed(state.iterations() * kClaims);
}

BENCHMARK(BM_FixerOverTable)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_FixerOverCursor)->Unit(benchmark::kMillisecond)->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_FixerOverUnorderedMap)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);
BENCHMARK(BM_PlainLoopOverUnorderedMap)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(bench::kWarmUpSeconds)
    ->Repetitions(bench::kRepetitions);

}  // namespace
}  // namespace korvel

KORVEL_BENCH_RATIO_MAIN({"BM_FixerOverTable", "BM_PlainLoopOverUnorderedMap"},
                        {"BM_FixerOverCursor", "BM_PlainLoopOverUnorderedMap"},
                        {"BM_FixerOverTable", "BM_FixerOverCursor"});
