/*
 * Tests durability by killing real writer processes and comparing each table with what its writer
 * had reported. RunKillLoop starts copies of the test program through StartWriter; a copy finds
 * its folder, number and pipe with KillWriterEnvironment and sends commit numbers through Report.
 * The parent keeps the highest number per writer across rounds, as the next writer goes on in the
 * same table. TKillModel derives the contents after commit k from k alone, so CheckKilledState can
 * rebuild the expected rows without any record of the changes.
 */
#include "testing/kill_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace korvel::testing {

TKillModel::TKillModel() { rows_[0] = TKillRow{0, "control", {}}; }

TKillModel TKillModel::After(std::int32_t k) {
  TKillModel model;
  while (model.commit_ < k) (void)model.Next();
  return model;
}

// Only 40 names exist, so rows come to share them: code 2 in commit 1 gives 15, hence n15.
std::string TKillModel::NameOf(std::int32_t code, std::int32_t k) {
  return "n" + std::to_string((code * 7 + k) % 40);
}

std::vector<std::uint8_t> TKillModel::NoteOf(std::int32_t code, std::int32_t k) {
  // Lengths run from 1 to 500, so a note is never empty: code 2 in commit 1 gives 279 + 1 = 280
  // bytes, starting with 'd'.
  std::vector<std::uint8_t> note(static_cast<std::size_t>(1 + (code * 131 + k * 17) % 500));
  for (std::size_t i = 0; i < note.size(); ++i) {
    note[i] = static_cast<std::uint8_t>('a' + (i * 7 + static_cast<std::size_t>(code + k)) % 26);
  }
  return note;
}

// Every choice is arithmetic on k and the codes present, so any process that replays the commits
// gets the same sequence. Commit 3 finds codes 2, 3, 4 and 5, appends 6 and 7, modifies index
// 23757 % 4 = 1 (code 3) and deletes index 314188 % 4 = 0 (code 2).
TKillCommit TKillModel::Next() {
  const std::int32_t k = commit_ + 1;
  TKillCommit commit;
  commit.Number = k;
  // Gathered before the appends, so a commit does not modify or delete its own new rows; code 0 is
  // left out because the control row must stay.
  std::vector<std::int32_t> earlier;
  for (const auto& [code, row] : rows_) {
    if (code != 0) earlier.push_back(code);
  }
  for (const std::int32_t code : {2 * k, 2 * k + 1}) {
    commit.Appends.emplace_back(code, TKillRow{code, NameOf(code, k), NoteOf(code, k)});
  }
  std::size_t modified = earlier.size();
  if (!earlier.empty()) {
    modified = static_cast<std::size_t>(k) * 7919u % earlier.size();
    const std::int32_t code = earlier[modified];
    commit.Modify = std::make_pair(code, TKillRow{code, NameOf(code, k), NoteOf(code, k)});
  }
  // At least two rows are needed so that the step below can move off the modified one.
  if (k % 3 == 0 && earlier.size() > 1) {
    std::size_t i = (static_cast<std::size_t>(k) * 104729u + 1u) % earlier.size();
    if (i == modified) i = (i + 1) % earlier.size();
    commit.Delete = earlier[i];
  }
  for (const auto& [code, row] : commit.Appends) rows_[code] = row;
  if (commit.Modify) rows_[commit.Modify->first] = commit.Modify->second;
  if (commit.Delete) rows_.erase(*commit.Delete);
  // CheckKilledState reads the table's commit number from this Id.
  rows_[0].Id = k;
  commit_ = k;
  return commit;
}

void TKillModel::CheckInvariants() const {
  const auto control = rows_.find(0);
  if (control == rows_.end() || control->second.Id != commit_) {
    throw std::logic_error("kill model invariant 1 broken");
  }
  for (const auto& [code, row] : rows_) {
    if (code != 0 && (row.Id != code || code < 2 || code > 2 * commit_ + 1)) {
      throw std::logic_error("kill model invariant 2 broken at code " + std::to_string(code));
    }
  }
}

std::string DescribeDifference(const std::map<std::int32_t, TKillRow>& seen,
                               const std::map<std::int32_t, TKillRow>& model) {
  std::string out;
  int shown = 0;
  const auto note = [&](const std::string& text) {
    // The count runs on after five texts, so seven differences end in "2 more".
    if (shown++ < 5) out += (out.empty() ? "" : "; ") + text;
  };
  for (const auto& [code, row] : model) {
    const auto at = seen.find(code);
    if (at == seen.end()) {
      note("code " + std::to_string(code) + " missing");
    } else if (!(at->second == row)) {
      note("code " + std::to_string(code) + " differs (Id " + std::to_string(at->second.Id) +
           ", name " + at->second.Name + ", note of " + std::to_string(at->second.Note.size()) +
           " bytes; model: Id " + std::to_string(row.Id) + ", name " + row.Name + ", " +
           std::to_string(row.Note.size()) + " bytes)");
    }
  }
  for (const auto& [code, row] : seen) {
    if (!model.contains(code)) note("code " + std::to_string(code) + " not in the model");
  }
  if (shown > 5) out += "; " + std::to_string(shown - 5) + " more";
  return out;
}

std::string CheckKilledState(const std::map<std::int32_t, TKillRow>& seen,
                             std::int32_t reported, std::int32_t& shown) {
  shown = -1;
  const auto control = seen.find(0);
  if (control == seen.end()) return "no control row";
  shown = control->second.Id;
  // One more than reported is valid: the kill can fall between the commit and its report. A lower
  // number means a reported commit was lost.
  if (shown != reported && shown != reported + 1) {
    return "the table shows commit " + std::to_string(shown) + " after the writer reported " +
           std::to_string(reported);
  }
  const TKillModel model = TKillModel::After(shown);
  const std::string difference = DescribeDifference(seen, model.Rows());
  if (!difference.empty()) return "commit " + std::to_string(shown) + ": " + difference;
  return "";
}

int KillRounds(int fallback) {
  const char* text = std::getenv(kKillRoundsVariable);
  // atoi yields 0 for text without a number, which falls back like an unset variable.
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : fallback;
}

namespace {

using TEnvironment = std::vector<std::pair<std::string, std::string>>;

// The writer process `writer` of a round, and the read end of its pipe.
struct TWriterRun {
  pid_t Pid = -1;
  int Pipe = -1;
  bool Reaped = false;
  int Status = 0;
};

TWriterRun StartWriter(const TKillLoopOptions& options, int writer, const TEnvironment& environment) {
  int fds[2];
  // Close-on-exec keeps the read ends of writers started earlier out of later ones.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(fds[0]);
    // The writer's end must survive the exec.
    const int pipe = ::dup(fds[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::setenv(kKillFolderVariable, options.Folder.c_str(), 1);
    ::setenv(kKillPipeVariable, std::to_string(pipe).c_str(), 1);
    ::setenv(kKillWriterVariable, std::to_string(writer).c_str(), 1);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    // The writer runs one test of its own; a shard of ours might not hold it.
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_TOTAL_SHARDS");
    const std::string filter = "--gtest_filter=" + options.WriterFilter;
    ::execl("/proc/self/exe", "kill_loop_writer", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails; _Exit leaves without running the exit handlers copied from
    // the parent.
    std::_Exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, a dead writer's pipe would not
  // report end of file.
  return TWriterRun{child, fds[0]};
}

// One report of a writer within `waitMs`: 1 read, 0 none yet, -1 the
// writer closed its end (it is gone).
int TakeReport(int pipe, int waitMs, std::int32_t& known) {
  pollfd ready{pipe, POLLIN, 0};
  if (::poll(&ready, 1, waitMs) <= 0) return 0;
  std::int32_t commit = 0;
  // Writes this small are atomic on a pipe, so a read gives a whole number, or 0 bytes at end of
  // file.
  if (::read(pipe, &commit, sizeof commit) != sizeof commit) return -1;
  known = std::max(known, commit);
  return 1;
}

// A writer's first commit may take a while under a loaded machine (a
// server to start, a table to open); one that never comes fails the round.
constexpr int kFirstReportWaitMs = 60000;

}  // namespace

TKillLoopResult RunKillLoop(const TKillLoopOptions& options) {
  TKillLoopResult result;
  std::mt19937 random(options.Seed);
  const int rounds = KillRounds(options.DefaultRounds);
  // The last commit known to be in each writer's table.
  std::vector<std::int32_t> known(static_cast<std::size_t>(options.Writers), 0);
  for (int round = 0; round < rounds; ++round) {
    const TEnvironment environment = options.StartVictim ? options.StartVictim() : TEnvironment{};
    std::vector<TWriterRun> runs;
    for (int writer = 0; writer < options.Writers; ++writer) {
      runs.push_back(StartWriter(options, writer, environment));
    }
    // The first commit of each before the clock starts, so that every round
    // kills writers in their loops.
    bool started = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      started = started && TakeReport(runs[i].Pipe, kFirstReportWaitMs, known[i]) == 1;
    }
    // With MostMillis 200 the kill comes 1 to 200 ms from here; the seed repeats the delays, not
    // the writers' progress. MostMillis is the divisor and must not be 0.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(1 + random() % static_cast<std::uint32_t>(options.MostMillis));
    std::vector<pollfd> pipes;
    for (const TWriterRun& run : runs) pipes.push_back({run.Pipe, POLLIN, 0});
    for (auto now = std::chrono::steady_clock::now(); started && now < deadline;
         now = std::chrono::steady_clock::now()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The added millisecond makes up for the truncated remainder; with under 1 ms left, poll
      // would otherwise get 0 and spin.
      if (::poll(pipes.data(), pipes.size(), static_cast<int>(left) + 1) <= 0) continue;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (pipes[i].fd >= 0 && pipes[i].revents != 0 && TakeReport(runs[i].Pipe, 0, known[i]) < 0) {
          // poll skips negative descriptors; a closed pipe left in the set would wake it at once,
          // over and over, until the deadline.
          pipes[i].fd = -1;
        }
      }
    }
    // A writer that ended before the kill stopped by itself.
    bool early = false;
    for (TWriterRun& run : runs) {
      // Once reaped, a pid may be reused by the system, so the kill below must pass it over.
      if (::waitpid(run.Pid, &run.Status, WNOHANG) == run.Pid) run.Reaped = early = true;
    }
    if (options.KillVictim) options.KillVictim();
    for (TWriterRun& run : runs) {
      if (run.Reaped) continue;
      ::kill(run.Pid, SIGKILL);
      ::waitpid(run.Pid, &run.Status, 0);
    }
    // Reports already in the pipes are commits that returned too.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      while (TakeReport(runs[i].Pipe, 0, known[i]) == 1) {
      }
      ::close(runs[i].Pipe);
    }
    if (!started || early) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        // The status is the raw wait value: exit code 3 from Report shows as 768, a SIGKILL as 9.
        result.Faults.push_back("round " + std::to_string(round) + ": writer " + std::to_string(i) +
                                (started ? " stopped by itself" : " made no first commit") +
                                " (status " + std::to_string(runs[i].Status) + ")");
      }
      break;
    }
    ++result.Kills;
    bool repair = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::int32_t shown = -1;
      bool needsRepair = false;
      for (const std::string& fault : options.Check(static_cast<int>(i), known[i], shown)) {
        needsRepair = needsRepair || fault.rfind("repair: ", 0) == 0;
        result.Faults.push_back("round " + std::to_string(round) + ", writer " + std::to_string(i) +
                                ": " + fault);
      }
      // A table needing repair counts all its known commits as lost; otherwise known 12 and shown
      // 10 add 2, and a shown of -1 adds nothing.
      if (needsRepair) {
        result.Lost += known[i];
      } else if (shown >= 0 && shown < known[i]) {
        result.Lost += known[i] - shown;
      }
      repair = repair || needsRepair;
      // A commit the table showed is known from here on: the next writer
      // goes on from it, and a later kill must not lose it.
      known[i] = std::max(known[i], shown);
    }
    if (repair) break;
    // Counts rounds without a repair fault, even if Check reported other faults.
    ++result.OpenedClean;
  }
  for (const std::int32_t commits : known) result.Known += commits;
  return result;
}

// Call it after the commit has returned: the parent treats the number as one the table must still
// show after the kill.
void TKillWriterEnvironment::Report(std::int32_t commit) const {
  if (::write(Pipe, &commit, sizeof commit) != sizeof commit) std::_Exit(3);
}

// Empty in an ordinary test run, where the folder or pipe variable is unset. The descriptor number
// stays valid because the exec keeps the duplicate open.
std::optional<TKillWriterEnvironment> KillWriterEnvironment() {
  const char* folder = std::getenv(kKillFolderVariable);
  const char* pipe = std::getenv(kKillPipeVariable);
  if (folder == nullptr || pipe == nullptr) return std::nullopt;
  const char* writer = std::getenv(kKillWriterVariable);
  return TKillWriterEnvironment{folder, writer != nullptr ? std::atoi(writer) : 0, std::atoi(pipe)};
}

}  // namespace korvel::testing
