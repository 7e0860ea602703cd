// The utility's three handlers through its real window (offscreen Qt) on a
// generated 835 file of about 50 MB: 205,200 claims, every segment on one
// line as many senders write them, against a Claim table holding every
// claim (warm after the first "Fix").
//
//   OpenFile: "Open File" answered with the file: the normaliser rewrites
//     it, the text area loads it (the file is put back unnormalised before
//     each iteration, untimed).
//   Fix: "Fix" over the loaded lines (loaded again before each iteration,
//     untimed); every claim is found, so "Save" ends enabled.
//   Save: "Save" of the fixed lines to a new file.
// Each reports peak_MB, the highest resident memory of the process while
// the handler ran (the kernel's high-water mark, reset just before), and
// peak_per_file, that figure over the file's size.
//
// Peer: the same file work without a window, read, normalised, split into
// a std::vector<std::string> of lines, joined with CR LF and written: what
// the three handlers cannot go below.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/example_claims.h"
#include "app/main_form.h"
#include "app/program.h"
#include "app/segment_file.h"
#include "bench/bench_support.h"
#include "components/component_globals.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "platform/registry_store.h"

namespace korvel {
namespace {

constexpr std::int32_t kClaims = 205'200;

std::string PatientOf(std::int32_t number) { return "P" + std::to_string(number * 7 % 1'000'003); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The process's resident high-water mark in bytes, and its reset.
std::int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

class TUtilityData {
 public:
  static TUtilityData& Get() {
    static TUtilityData data;
    return data;
  }

  const std::string& Original() const { return original_; }
  std::string Input() const { return dir_ + "/remit.835"; }
  std::string Output() const { return dir_ + "/fixed.835"; }
  TForm1& Form() { return *form_; }
  TScriptedDialogs& Dialogs() { return dialogs_; }

  void Open() {
    WriteFile(Input(), original_);
    dialogs_.AnswerPath(Input());
    form_->Button1->ClickAsUser();
    if (form_->Memo1->Lines().Count() < kClaims) throw std::runtime_error("the file did not load");
  }

 private:
  TUtilityData() : dir_(bench::MakeTempDir()) {
    ::setenv("KORVEL_REGISTRY_HKCU", (dir_ + "/user.reg").c_str(), 1);
    ::setenv("KORVEL_REGISTRY_HKLM", (dir_ + "/machine.reg").c_str(), 1);
    const std::string database = dir_ + "/db";
    if (std::system(("mkdir -p '" + database + "'").c_str()) != 0) throw std::runtime_error("mkdir");
    {
      platform::TRegistryStore store(dir_ + "/user.reg", platform::RegistryAccess::kAllAccess);
      if (!store.WriteString("software\\Orvanta\\data", "Directory", database)) throw std::runtime_error("store");
    }
    StartOffscreenGui();
    StartupComponents();
    std::vector<TExampleClaim> claims;
    claims.reserve(kClaims);
    for (std::int32_t number = 1; number <= kClaims; ++number) claims.push_back({number, PatientOf(number)});
    CreateClaimTable(database, claims);

    original_ =
        "ISA*00*          *00*          *ZZ*SUBMITTERID    *ZZ*RECEIVERID     *261213*0700*^*00501*000000001*0*P*:~"
        "GS*HP*SENDER*RECEIVER*20261213*0700*1*X*005010X221A1~ST*835*0001~";
    for (std::int32_t i = 1; i <= kClaims; ++i) {
      const std::int32_t claim = static_cast<std::int32_t>((std::int64_t{i} * 7919) % kClaims + 1);
      const std::string n = std::to_string(claim);
      original_ += "CLP*" + n + "*1*150*100**12*CN" + n + "*11*1~CAS*CO*45*50~NM1*QC*1*DOE*JOHN****MI*X" + n +
                   "~NM1*82*2*RIVERSIDE FAMILY PRACTICE CLINIC*****XX*1234567893~REF*EA*" + PatientOf(claim) +
                   "~DTM*232*20261201~DTM*233*20261201~SVC*HC:99213*150*100**1~DTM*472*20261201~CAS*CO*45*50~"
                   "AMT*B6*100~LQ*HE*N130~";
    }
    original_ += "SE*9*0001~GE*1*1~IEA*1*000000001~";

    application_ = std::make_unique<TApplication>();
    form_ = StartProgram(*application_);
    form_->Show();
  }

  std::string dir_;
  std::string original_;
  TScriptedDialogs dialogs_;
  std::unique_ptr<TApplication> application_;
  TForm1* form_ = nullptr;
};

void ReportPeak(benchmark::State& state, std::int64_t peak, std::size_t fileSize) {
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_file"] = static_cast<double>(peak) / static_cast<double>(fileSize);
  state.counters["file_MB"] = static_cast<double>(fileSize) / 1e6;
}

void BM_OpenFile(benchmark::State& state) {
  TUtilityData& data = TUtilityData::Get();
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(data.Input(), data.Original());
    data.Dialogs().AnswerPath(data.Input());
    ResetPeakResident();
    state.ResumeTiming();
    data.Form().Button1->ClickAsUser();
    state.PauseTiming();
    peak = std::max(peak, PeakResident());
    if (!data.Dialogs().Messages().empty()) state.SkipWithError(data.Dialogs().Messages()[0].text.c_str());
    state.ResumeTiming();
  }
  ReportPeak(state, peak, data.Original().size());
}

void BM_Fix(benchmark::State& state) {
  TUtilityData& data = TUtilityData::Get();
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    data.Open();
    ResetPeakResident();
    state.ResumeTiming();
    data.Form().Button2->ClickAsUser();
    state.PauseTiming();
    peak = std::max(peak, PeakResident());
    if (!data.Form().Button3->Enabled()) state.SkipWithError("a mismatch kept Save off");
    if (!data.Dialogs().Messages().empty()) state.SkipWithError(data.Dialogs().Messages()[0].text.c_str());
    state.ResumeTiming();
  }
  ReportPeak(state, peak, data.Original().size());
}

void BM_Save(benchmark::State& state) {
  TUtilityData& data = TUtilityData::Get();
  data.Open();
  data.Form().Button2->ClickAsUser();
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    data.Dialogs().AnswerPath(data.Output());
    ResetPeakResident();
    state.ResumeTiming();
    data.Form().Button3->ClickAsUser();
    state.PauseTiming();
    peak = std::max(peak, PeakResident());
    if (data.Dialogs().AnswersLeft() != 0) state.SkipWithError("Save did not ask for a file");
    state.ResumeTiming();
  }
  ReportPeak(state, peak, data.Original().size());
  std::remove(data.Output().c_str());
}

void BM_PlainReadNormaliseSplitWrite(benchmark::State& state) {
  TUtilityData& data = TUtilityData::Get();
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(data.Input(), data.Original());
    ResetPeakResident();
    state.ResumeTiming();
    const std::string bytes = ReadFile(data.Input());
    std::string normalised;
    if (!NormalizeSegmentBytes(bytes, normalised)) state.SkipWithError("not an interchange");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < normalised.size(); ++i) {
      if (normalised[i] == '\r' || normalised[i] == '\n') {
        lines.emplace_back(normalised, start, i - start);
        start = i + 1;
      }
    }
    std::string out;
    out.reserve(normalised.size() + lines.size());
    for (const std::string& line : lines) {
      out += line;
      out += "\r\n";
    }
    WriteFile(data.Output(), out);
    state.PauseTiming();
    peak = std::max(peak, PeakResident());
    state.ResumeTiming();
  }
  ReportPeak(state, peak, data.Original().size());
  std::remove(data.Output().c_str());
}

BENCHMARK(BM_OpenFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fix)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadNormaliseSplitWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
