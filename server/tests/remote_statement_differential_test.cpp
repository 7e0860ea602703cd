// Statements of the query component through a server behave as on a local
// directory: seeded random scripts of prepared statements run again and
// again with new parameter values (BLOB and memo parameters of 0 B to
// 70 KB), live and canned results, key ranges on the primary and on a
// secondary index, IN sets, joins, result tables with BLOB columns,
// transactions started, committed and rolled back by statements, and
// statements the server refuses, run step by step on local tables and on
// the same tables through a server on loopback. What each step answered
// must be equal on both sides, and so must both tables at the end. A
// mismatch cuts the script down to the steps it still needs and prints
// them.
//
// CI runs a few seeds. More seeds: KORVEL_DIFF_SEEDS=first-last (and
// KORVEL_DIFF_STEPS=n).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/query/korvel_query.h"
#include "components/tables/korvel_table.h"
#include "framework/db_errors.h"
#include "server/tests/differential_support.h"
#include "server/tests/remote_components_fixture.h"
#include "sql/query_statement.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::RemoteComponentsFixture;

// ---- The script.

enum class TOp : std::uint8_t {
  kInsert,       // prepared INSERT of a Main row, BLOBs as parameters
  kInsertSide,   // prepared INSERT of a Side row
  kUpdate,       // prepared UPDATE of one row's amount and memo
  kDeleteRange,  // prepared DELETE over a key range
  kIdRange,      // prepared SELECT over a primary-key range, live or canned
  kAmountRange,  // prepared SELECT over a secondary-key range
  kInSet,        // SELECT with an IN list
  kJoin,         // prepared inner join
  kOuterJoin,    // prepared left outer join
  kBlobResult,   // a result table holding BLOB columns, ordered or grouped
  kStart,        // transactions by statements
  kCommit,
  kRollback,
  kBad,          // a statement the engine refuses
  kCount
};

const char* const kOpNames[] = {"Insert",    "InsertSide", "Update",     "DeleteRange", "IdRange",
                                "AmountRange", "InSet",    "Join",       "OuterJoin",   "BlobResult",
                                "Start",     "Commit",     "Rollback",   "Bad"};

// BLOB sizes a parameter draws from: null, empty, and 1 B to 70 KB.
const int kBlobSizes[] = {-1, 0, 1, 300, 5000, 70 * 1024};
const char* const kNames[] = {"ann", "Bob", "carl", "dora", "eve"};

// The prepared statements, kept for the whole script on each side; {M} and
// {S} are the two tables.
const char* const kPrepared[] = {
    "INSERT INTO {M} (Id, Amount, Name, Notes, Data) VALUES (:id, :amount, :name, :notes, :data)",
    "INSERT INTO {S} (Id, MainId, Tag) VALUES (:id, :main, :tag)",
    "UPDATE {M} SET Amount = :amount, Notes = :notes WHERE Id = :id",
    "DELETE FROM {M} WHERE Id >= :lo AND Id <= :hi",
    "SELECT Id, Amount, Name, Notes, Data FROM {M} WHERE Id >= :lo AND Id <= :hi",
    "SELECT Id, Name, Amount FROM {M} WHERE Amount BETWEEN :lo AND :hi ORDER BY Id",
    nullptr,
    "SELECT m.Id, s.Id AS SideId, m.Name, s.Tag, m.Notes FROM {M} m INNER JOIN {S} s "
    "ON s.MainId = m.Id "
    "WHERE m.Amount >= :lo ORDER BY m.Id, s.Id",
    "SELECT m.Id, s.Id AS SideId, s.Tag, m.Data FROM {M} m LEFT OUTER JOIN {S} s ON s.MainId = m.Id "
    "WHERE m.Id <= :hi ORDER BY m.Id, s.Id",
};
const char* const kBlobResults[] = {
    "SELECT Id, Name, Notes, Data FROM {M} ORDER BY Name, Id",
    "SELECT Name, COUNT(*) AS C, SUM(Amount) AS S FROM {M} GROUP BY Name HAVING COUNT(*) > 1",
    "SELECT DISTINCT Name, Amount FROM {M} ORDER BY Amount DESC, Name",
    "SELECT Id, Notes FROM {M} WHERE Name IN ('ann', 'carl') ORDER BY Id"};
const char* const kBad[] = {
    "SELEC Id FROM {M}",                       // a parse error
    "SELECT NoSuchColumn FROM {M}",            // a name the table lacks
    "SELECT Id FROM NoSuchTable",              // a table the database lacks
    "INSERT INTO {M} (Id, Amount) VALUES (1, 1); INSERT INTO {M} (Id, Amount) VALUES (1, 2)",
    "COMMIT"};  // outside a transaction

struct TStep {
  TOp Op = TOp::kInsert;
  std::int32_t A = 0;  // Id, range low, variant
  std::int32_t B = 0;  // Amount, range high, second id
  std::int32_t C = 0;  // third id
  std::int32_t Name = 0;
  std::int32_t Memo = 0;  // index into kBlobSizes
  std::int32_t Data = 0;
  bool Live = false;
  std::uint32_t Seed = 0;

  std::string Text() const {
    std::ostringstream out;
    out << kOpNames[static_cast<int>(Op)] << " A=" << A << " B=" << B << " C=" << C
        << " N=" << kNames[Name] << " notes=" << kBlobSizes[Memo] << "B data=" << kBlobSizes[Data]
        << "B" << (Live ? " live" : "") << " seed " << Seed;
    return out.str();
  }
};

std::vector<TStep> MakeScript(std::uint32_t seed, int steps) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n)); };
  const std::vector<std::pair<TOp, int>> weights = {
      {TOp::kInsert, 16},     {TOp::kInsertSide, 8}, {TOp::kUpdate, 6},  {TOp::kDeleteRange, 3},
      {TOp::kIdRange, 6},     {TOp::kAmountRange, 4}, {TOp::kInSet, 4},  {TOp::kJoin, 4},
      {TOp::kOuterJoin, 3},   {TOp::kBlobResult, 4}, {TOp::kStart, 3},   {TOp::kCommit, 2},
      {TOp::kRollback, 2},    {TOp::kBad, 2}};
  int total = 0;
  for (const auto& [op, weight] : weights) total += weight;
  std::vector<TStep> script;
  for (int i = 0; i < steps; ++i) {
    int roll = pick(total);
    TStep step;
    for (const auto& [op, weight] : weights) {
      if (roll < weight) {
        step.Op = op;
        break;
      }
      roll -= weight;
    }
    step.A = 1 + pick(40);
    step.B = pick(50);
    step.C = 1 + pick(40);
    step.Name = pick(5);
    step.Memo = pick(6);
    step.Data = pick(6);
    step.Live = pick(2) == 1;
    step.Seed = static_cast<std::uint32_t>(random());
    switch (step.Op) {
      case TOp::kDeleteRange: step.B = step.A + pick(3); break;
      case TOp::kIdRange: step.B = step.A + pick(15); break;
      case TOp::kAmountRange: step.A = pick(50); step.B = step.A + pick(20); break;
      case TOp::kBlobResult: step.A = pick(4); break;
      case TOp::kBad: step.A = pick(5); break;
      default: break;
    }
    script.push_back(step);
  }
  return script;
}

// ---- Running it on one side.

std::string Bytes(int size, std::uint32_t seed, bool text) {
  std::mt19937 random(seed);
  std::string out(static_cast<std::size_t>(size), '\0');
  for (char& c : out) c = text ? static_cast<char>('a' + random() % 26) : static_cast<char>(random() % 256);
  return out;
}

std::string Hash(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash % 1000003);
}

// What an action did: its answer, or the code of the engine error it raised
// (the texts name each side's own place). A component's own error keeps
// its text, which names no place.
template <class F>
std::string Outcome(F&& action) {
  try {
    return testing::Outcome(action);
  } catch (const EDatabaseError& error) {
    return std::string("database error ") + error.what();
  }
}

class TSide {
 public:
  TSide(TKORVELDatabase& database, std::string databaseName, std::string sessionName,
        std::string main, std::string side)
      : database_(database),
        databaseName_(std::move(databaseName)),
        sessionName_(std::move(sessionName)),
        main_(std::move(main)),
        side_(std::move(side)) {}
  ~TSide() {
    try {
      prepared_.clear();
      if (database_.InTransaction()) database_.Rollback();
    } catch (...) {
      // The comparison has been made.
    }
  }

  void Create() {
    TKORVELTable main(nullptr);
    main.SetDatabaseName(databaseName_);
    main.SetSessionName(sessionName_);
    main.SetTableName(main_);
    main.FieldDefs().Add(0, "Id", ftInteger, 0, true);
    main.FieldDefs().Add(0, "Amount", ftInteger, 0, false);
    main.FieldDefs().Add(0, "Name", ftString, 10, false);
    main.FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    main.FieldDefs().Add(0, "Data", ftBlob, 0, false);
    main.IndexDefs().Add("", "Id", ixPrimary);
    main.IndexDefs().Add("ByAmount", "Amount", 0);
    main.CreateTable();
    TKORVELTable side(nullptr);
    side.SetDatabaseName(databaseName_);
    side.SetSessionName(sessionName_);
    side.SetTableName(side_);
    side.FieldDefs().Add(0, "Id", ftInteger, 0, true);
    side.FieldDefs().Add(0, "MainId", ftInteger, 0, false);
    side.FieldDefs().Add(0, "Tag", ftString, 8, false);
    side.IndexDefs().Add("", "Id", ixPrimary);
    side.IndexDefs().Add("ByMain", "MainId", 0);
    side.CreateTable();
  }

  std::string Run(const TStep& step) {
    std::string out = Answer(step);
    out += database_.InTransaction() ? " | in a transaction" : "";
    return out;
  }

  // Both tables, every row, in key order.
  std::string Whole() {
    std::string out = Outcome([&] {
      if (database_.InTransaction()) database_.Commit(false);
      return std::string();
    });
    out += Rows(*Fresh("SELECT * FROM {M} ORDER BY Id"), false);
    out += " / " + Rows(*Fresh("SELECT * FROM {S} ORDER BY Id"), false);
    return out;
  }

 private:
  std::string Fill(std::string text) const {
    const auto put = [&text](const std::string& mark, const std::string& value) {
      for (std::size_t at = text.find(mark); at != std::string::npos;
           at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    };
    put("{M}", main_);
    put("{S}", side_);
    return text;
  }

  std::unique_ptr<TKORVELQuery> Fresh(const std::string& text) {
    auto query = std::make_unique<TKORVELQuery>(nullptr);
    query->SetDatabaseName(databaseName_);
    query->SetSessionName(sessionName_);
    query->SetSQLText(Fill(text));
    return query;
  }

  // The statement of this kind, made once and run again with new values:
  // its engine statement must stay the one it was first prepared as.
  TKORVELQuery& Prepared(TOp op) {
    auto& slot = prepared_[op];
    if (!slot) slot = Fresh(kPrepared[static_cast<int>(op)]);
    return *slot;
  }

  static void SetBlobParam(TParam& param, int size, std::uint32_t seed, bool text) {
    if (size < 0) {
      param.Clear();
      param.SetDataType(text ? ftMemo : ftBlob);
      return;
    }
    if (text) {
      param.SetAsMemo(Bytes(size, seed, true));
    } else {
      param.SetAsBlob(Bytes(size, seed, false));
    }
  }

  // Runs the query: the rows of a result, else the rows it changed. The
  // engine statement of a prepared query must outlive its runs.
  std::string Execute(TKORVELQuery& query, bool select, bool live) {
    const TQueryStatement* before = query.Statement();
    std::string out = Outcome([&] {
      if (!select) {
        query.ExecSQL();
        return "rows " + std::to_string(query.RowsAffected());
      }
      query.SetRequestLive(live);
      query.Open();
      std::string rows = Rows(query, true);
      query.Close();
      return rows;
    });
    if (before != nullptr && query.Statement() != before) out += " (prepared again)";
    return out;
  }

  static std::string Rows(TKORVELQuery& query, bool keepOpen) {
    return Outcome([&] {
      if (!query.Active()) query.Open();
      std::string out = "rows";
      for (query.First(); !query.Eof(); query.Next()) {
        out += " (";
        for (int i = 0; i < query.Fields().Count(); ++i) {
          const TField& field = *query.Fields()[i];
          out += field.IsNull() ? std::string("null") : Hash(field.AsString());
          out += ";";
        }
        out += ")";
      }
      out += " count " + std::to_string(query.RecordCount());
      if (!keepOpen) query.Close();
      return out;
    });
  }

  std::string Answer(const TStep& step) {
    switch (step.Op) {
      case TOp::kInsert: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("id")->SetAsInteger(step.A);
        q.Params().ParamByName("amount")->SetAsInteger(step.B);
        q.Params().ParamByName("name")->SetAsString(kNames[step.Name]);
        SetBlobParam(*q.Params().ParamByName("notes"), kBlobSizes[step.Memo], step.Seed, true);
        SetBlobParam(*q.Params().ParamByName("data"), kBlobSizes[step.Data], step.Seed + 1, false);
        return Execute(q, false, false);
      }
      case TOp::kInsertSide: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("id")->SetAsInteger(step.C + 100 * (step.B % 3));
        q.Params().ParamByName("main")->SetAsInteger(step.A);
        q.Params().ParamByName("tag")->SetAsString(std::string(kNames[step.Name]) + "t");
        return Execute(q, false, false);
      }
      case TOp::kUpdate: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("id")->SetAsInteger(step.A);
        q.Params().ParamByName("amount")->SetAsInteger(step.B);
        SetBlobParam(*q.Params().ParamByName("notes"), kBlobSizes[step.Memo], step.Seed, true);
        return Execute(q, false, false);
      }
      case TOp::kDeleteRange:
      case TOp::kIdRange:
      case TOp::kAmountRange: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("lo")->SetAsInteger(step.A);
        q.Params().ParamByName("hi")->SetAsInteger(step.B);
        return Execute(q, step.Op != TOp::kDeleteRange, step.Live);
      }
      case TOp::kInSet: {
        const std::string list = std::to_string(step.A) + ", " + std::to_string(step.B) + ", " +
                                 std::to_string(step.C);
        auto q = Fresh("SELECT Id, Name, Notes FROM {M} WHERE Id IN (" + list + ") ORDER BY Id");
        return Execute(*q, true, step.Live);
      }
      case TOp::kJoin: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("lo")->SetAsInteger(step.B);
        return Execute(q, true, false);
      }
      case TOp::kOuterJoin: {
        TKORVELQuery& q = Prepared(step.Op);
        q.Params().ParamByName("hi")->SetAsInteger(step.A);
        return Execute(q, true, false);
      }
      case TOp::kBlobResult: {
        auto q = Fresh(kBlobResults[step.A]);
        return Execute(*q, true, step.Live);
      }
      case TOp::kStart:
      case TOp::kCommit:
      case TOp::kRollback: {
        auto q = Fresh(step.Op == TOp::kStart    ? "START TRANSACTION"
                       : step.Op == TOp::kCommit ? "COMMIT"
                                                 : "ROLLBACK");
        return Execute(*q, false, false);
      }
      case TOp::kBad: {
        auto q = Fresh(kBad[step.A]);
        return Execute(*q, false, false);
      }
      case TOp::kCount: break;
    }
    return "?";
  }

  TKORVELDatabase& database_;
  std::string databaseName_;
  std::string sessionName_;
  std::string main_;
  std::string side_;
  std::map<TOp, std::unique_ptr<TKORVELQuery>> prepared_;
};

struct TMismatch {
  int Step = -1;  // -1: none; the script's size: the final tables
  std::string Local;
  std::string Remote;
  explicit operator bool() const { return Step >= 0; }
};

class RemoteStatementDifferentialThreads : public RemoteComponentsFixture {
 protected:
  TMismatch Compare(const std::vector<TStep>& script) {
    const std::string number = std::to_string(++runs_);
    TSide local(*local_, "near", "Default", "SMain" + number, "SSide" + number);
    TSide remote(*remote_, "far", "far", "SMain" + number, "SSide" + number);
    local.Create();
    remote.Create();
    for (std::size_t i = 0; i < script.size(); ++i) {
      const std::string a = local.Run(script[i]);
      const std::string b = remote.Run(script[i]);
      if (a != b) return {static_cast<int>(i), a, b};
    }
    const std::string a = local.Whole();
    const std::string b = remote.Whole();
    if (a != b) return {static_cast<int>(script.size()), a, b};
    return {};
  }

  // The shortest script found by dropping single steps that still shows a
  // mismatch; bounded in runs.
  std::vector<TStep> CutDown(std::vector<TStep> script, const TMismatch& first) {
    if (first.Step < static_cast<int>(script.size())) {
      script.resize(static_cast<std::size_t>(first.Step) + 1);
    }
    int budget = 120;
    for (std::size_t at = 0; at < script.size() && budget > 0;) {
      std::vector<TStep> shorter = script;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(at));
      --budget;
      if (Compare(shorter)) {
        script = std::move(shorter);
      } else {
        ++at;
      }
    }
    return script;
  }

  void RunSeed(std::uint32_t seed, int steps) {
    const std::vector<TStep> script = MakeScript(seed, steps);
    const TMismatch mismatch = Compare(script);
    if (!mismatch) return;
    std::ostringstream report;
    report << "seed " << seed << ": local and remote differ at "
           << (mismatch.Step == static_cast<int>(script.size())
                   ? std::string("the final tables")
                   : "step " + std::to_string(mismatch.Step) + " (" + script[mismatch.Step].Text() + ")")
           << "\n  local:  " << mismatch.Local << "\n  remote: " << mismatch.Remote;
    const std::vector<TStep> cut = CutDown(script, mismatch);
    report << "\ncut down to " << cut.size() << " steps:\n";
    for (const TStep& step : cut) report << "  " << step.Text() << "\n";
    if (const TMismatch again = Compare(cut)) {
      report << "where, at step " << again.Step << ", local shows:\n  " << again.Local
             << "\nand remote:\n  " << again.Remote;
    }
    ADD_FAILURE() << report.str();
  }

  int runs_ = 0;
};

constexpr int kStepsPerSeed = 80;

TEST_F(RemoteStatementDifferentialThreads, RandomStatementScriptsShowTheSameOnBothSides) {
  const testing::TSeedRange range = testing::SeedsToRun(kStepsPerSeed);
  for (std::uint32_t seed = range.First; seed <= range.Last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, range.Steps);
  }
}

// A table component's expression and callback filters, set, switched and
// replaced, show the same records on both sides, and the data set's filter
// handles name filters its cursor holds on both sides (the remote cursor
// keeps its filters' handles as a local one does).
TEST_F(RemoteStatementDifferentialThreads, FilterHandlesShowTheSameOnBothSides) {
  const auto run = [](const std::string& databaseName, const std::string& sessionName) {
    TKORVELTable table(nullptr);
    table.SetDatabaseName(databaseName);
    table.SetSessionName(sessionName);
    table.SetTableName("Filtered");
    table.FieldDefs().Add(0, "Id", ftInteger, 0, true);
    table.FieldDefs().Add(0, "Amount", ftInteger, 0, false);
    table.IndexDefs().Add("", "Id", ixPrimary);
    table.CreateTable();
    table.Open();
    for (int id = 1; id <= 30; ++id) {
      table.Append();
      table.FieldByName("Id")->SetAsInteger(id);
      table.FieldByName("Amount")->SetAsInteger(id * 7 % 31);
      table.Post();
    }
    std::string out;
    const auto show = [&](const std::string& step) {
      out += Outcome([&] {
        table.CheckInvariants();
        std::string ids = step + ":";
        for (table.First(); !table.Eof(); table.Next()) ids += " " + table.FieldByName("Id")->AsString();
        return ids + " count " + std::to_string(table.RecordCount()) + "\n";
      });
    };
    table.SetFilterText("Amount > 10");
    table.SetFiltered(true);
    show("expression");
    table.SetOnFilterRecord([](TDataSet& set, bool& accept) {
      accept = set.FieldByName("Id")->AsInteger() % 2 == 0;
    });
    show("and callback");
    table.SetFilterText("Amount <= 20");
    show("expression replaced");
    table.SetFiltered(false);
    show("off");
    table.SetFiltered(true);
    show("on again");
    table.SetOnFilterRecord({});
    show("callback gone");
    table.Close();
    return out;
  };
  const std::string local = run("near", "Default");
  const std::string remote = run("far", "far");
  EXPECT_EQ(local, remote);
  EXPECT_NE(local.find("expression:"), std::string::npos) << local;
}

}  // namespace
}  // namespace korvel
