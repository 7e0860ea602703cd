#pragma once

// The killed-writer loop shared by the tests that kill a real writer with
// SIGKILL in the middle of its commits (direct table writes, SQL
// transactions, a server under remote clients), and the model of what
// each commit does.
//
// The model. The table holds a control row (Code 0, whose Id is the
// number of the last commit) and rows keyed by a unique Code. Commit k
// appends the rows of codes 2k and 2k + 1, gives one earlier row a new
// Name and Note, deletes one earlier row every third commit, and sets the
// control row's Id to k: appends, modifies, deletes and memos in one
// transaction. Which rows it picks follows from k and the rows then live,
// so the state after commit k is a function of k alone (TKillModel::After).
//
// The loop. Each round starts the writers (this test program again, with
// a filter that runs only its writer test and the environment naming the
// folder, the writer's number and a pipe), lets them commit until each
// one's first commit returns and then for a random while, kills them with
// SIGKILL and hands the folder to the check: each writer's table must open
// without a repair and hold exactly the state of a commit that writer
// reported or of the one it was killed in. With a victim (a server the
// writers are clients of), the round starts it before the writers and
// kills it first: the writers only lose their connection.
//
// Invariants of the model (CheckInvariants):
//  1. The control row is live, with Id equal to the commit number.
//  2. Every other live row's Id equals its Code, and its Code lies in
//     2..2k + 1.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

struct TKillRow {
  std::int32_t Id = 0;
  std::string Name;
  std::vector<std::uint8_t> Note;
  bool operator==(const TKillRow&) const = default;
};

// What one commit does, in the order the writer does it.
struct TKillCommit {
  std::int32_t Number = 0;
  // Code and row of each append.
  std::vector<std::pair<std::int32_t, TKillRow>> Appends;
  // A row given a new Name and Note, if any.
  std::optional<std::pair<std::int32_t, TKillRow>> Modify;
  // A row deleted, if any.
  std::optional<std::int32_t> Delete;
};

class TKillModel {
 public:
  // The state before the first commit: the control row alone.
  TKillModel();
  // The state once commit `k` returned.
  static TKillModel After(std::int32_t k);

  std::int32_t Commit() const { return commit_; }
  // Live rows by Code (the control row is Code 0).
  const std::map<std::int32_t, TKillRow>& Rows() const { return rows_; }

  // The next commit's work; applies it to this model.
  TKillCommit Next();

  static std::string NameOf(std::int32_t code, std::int32_t k);
  static std::vector<std::uint8_t> NoteOf(std::int32_t code, std::int32_t k);

  // Throws std::logic_error naming the first invariant broken.
  void CheckInvariants() const;

 private:
  std::int32_t commit_ = 0;
  std::map<std::int32_t, TKillRow> rows_;
};

// The difference between what a table shows and a model's rows: empty
// when they are equal, else the first differences as text.
std::string DescribeDifference(const std::map<std::int32_t, TKillRow>& seen,
                               const std::map<std::int32_t, TKillRow>& model);

// What the state a killed writer left can be: the commit the writer last
// reported, or the one after it (killed before it could report it). The
// commit the table shows when it is one of those (the control row's Id)
// and its rows equal the model's, else the fault as text (`shown` is then
// the control row's Id, or -1).
std::string CheckKilledState(const std::map<std::int32_t, TKillRow>& seen,
                             std::int32_t reported, std::int32_t& shown);

// ---- The loop.

// Environment of the writer's process.
inline constexpr char kKillFolderVariable[] = "KORVEL_KILL_FOLDER";
inline constexpr char kKillPipeVariable[] = "KORVEL_KILL_PIPE";
inline constexpr char kKillWriterVariable[] = "KORVEL_KILL_WRITER";
// Kills per test; a longer run sets more (scripts/kill_loop.sh).
inline constexpr char kKillRoundsVariable[] = "KORVEL_KILL_LOOP_ROUNDS";

struct TKillLoopOptions {
  // The folder the writer works in (its table, or the server's database).
  std::string Folder;
  // The gtest filter that runs the writer's test in this program.
  std::string WriterFilter;
  // Writer processes per round, numbered from 0; each commits on its own
  // model (its own table).
  int Writers = 1;
  // When set, the process each round kills first: started before the
  // writers, it returns the environment they need (a port); KillVictim
  // kills it with SIGKILL and waits for it.
  std::function<std::vector<std::pair<std::string, std::string>>()> StartVictim;
  std::function<void()> KillVictim;
  // Kills when the rounds variable does not say.
  int DefaultRounds = 10;
  // The longest random while the writer runs past its first report.
  int MostMillis = 40;
  std::uint32_t Seed = 1;
  // After each kill, for each writer: the check of its table given the
  // last commit it reported; returns the faults (empty: sound) and sets
  // the commit the table showed. A fault that means "needs a repair"
  // starts with "repair: ".
  std::function<std::vector<std::string>(int writer, std::int32_t reported, std::int32_t& shown)>
      Check;
};

struct TKillLoopResult {
  int Kills = 0;
  // Rounds whose every table opened without a repair.
  int OpenedClean = 0;
  // Commits a writer reported that a check did not find.
  std::int64_t Lost = 0;
  // The commits known to be in the tables, all writers together.
  std::int32_t Known = 0;
  std::vector<std::string> Faults;
};

// The rounds the environment asks for, else `fallback`.
int KillRounds(int fallback);

// Runs the loop; stops at the first round whose table needs a repair.
TKillLoopResult RunKillLoop(const TKillLoopOptions& options);

// The writer's side: the folder, its number and the pipe from the
// environment, or nullopt when this process is not a writer. `report`
// writes one commit number to the test (exits the process when the test
// is gone).
struct TKillWriterEnvironment {
  std::string Folder;
  int Writer = 0;
  int Pipe = -1;
  void Report(std::int32_t commit) const;
};
std::optional<TKillWriterEnvironment> KillWriterEnvironment();

}  // namespace korvel::testing
