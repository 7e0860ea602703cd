// The table and query components through a server behave as on a local
// directory: seeded random scripts of appends, edits, cancels, deletes, key
// searches, ranges, filters, Locate, moves, BLOB writes and reads (0 B to
// 70 KB, through the field and through the BLOB stream), transactions,
// index switches and statements of the query component (SELECTs canned and
// live, INSERT, UPDATE, DELETE, BLOB columns) run step by step on a local table and on the same table through
// a server on loopback. What each step answered and what the data set
// shows after it (position, count, the current record with its BLOBs) must
// be equal, and so must the whole table at the end. A mismatch cuts the
// script down to the steps it still needs and prints them.
//
// CI runs a few seeds. More seeds: KORVEL_DIFF_SEEDS=first-last (and
// KORVEL_DIFF_STEPS=n); scripts/table_differential.sh runs many.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/tables/korvel_blob_stream.h"
#include "components/query/korvel_query.h"
#include "components/tables/korvel_table.h"
#include "framework/db_errors.h"
#include "framework/streams.h"
#include "server/tests/differential_support.h"
#include "server/tests/remote_components_fixture.h"
#include "storage/engine/engine_error.h"

namespace korvel {
namespace {

using testing::RemoteComponentsFixture;

// ---- The script.

enum class TOp : std::uint8_t {
  kAppend,
  kEdit,
  kEditCancel,
  kAppendCancel,
  kDelete,
  kFindKey,
  kRange,
  kEmptyRange,
  kCancelRange,
  kFilter,
  kUnfilter,
  kLocate,
  kFirst,
  kLast,
  kNext,
  kPrior,
  kMoveBy,
  kStart,
  kCommit,
  kRollback,
  kIndex,
  kRefresh,
  kSelect,   // a statement through the query component, its rows shown
  kExecSql,  // a changing statement through the query component
  // Another session on the same table: it edits (values and BLOBs) or
  // deletes the record the data set stands on, or appends one.
  kOtherEdit,
  kOtherDelete,
  kOtherAppend,
  kCount
};

const char* const kOpNames[] = {
    "Append", "Edit",   "EditCancel", "AppendCancel", "Delete",   "FindKey",  "Range",  "EmptyRange",
    "CancelRange", "Filter", "Unfilter", "Locate", "First",    "Last",     "Next",   "Prior",
    "MoveBy", "Start",  "Commit",     "Rollback",     "Index",    "Refresh",
    "Select", "ExecSql", "OtherEdit", "OtherDelete", "OtherAppend"};

// BLOB sizes a write draws from: null, empty, and 1 B to 70 KB.
const int kBlobSizes[] = {-1, 0, 1, 300, 5000, 70 * 1024};
const char* const kNames[] = {"ann", "Bob", "carl", "dora", "eve"};
const char* const kIndexes[] = {"", "ByAmount", "ByName"};
// Statements of the query component over the table ({T}); {A}, {B} and
// {N} are the step's number, second number and name.
const char* const kSelects[] = {
    "SELECT Id, Amount, Name FROM {T} WHERE Amount > {A} ORDER BY Id",
    "SELECT COUNT(*) AS C, SUM(Amount) AS S, MAX(Name) AS M FROM {T}",
    "SELECT Name, COUNT(*) AS C, MIN(Amount) AS L FROM {T} GROUP BY Name ORDER BY Name",
    "SELECT Id, Notes, Data FROM {T} WHERE Id <= {A} ORDER BY Id DESC",
    "SELECT * FROM {T} WHERE Name = '{N}' OR Amount < {A} ORDER BY Amount, Id"};
const char* const kChanges[] = {
    "UPDATE {T} SET Amount = Amount + 1 WHERE Id < {A}",
    "DELETE FROM {T} WHERE Amount = {A}",
    "INSERT INTO {T} (Id, Amount, Name) VALUES ({A}, {B}, '{N}')",
    "UPDATE {T} SET Notes = '{N}{N}{N}' WHERE Id = {A}",
    "UPDATE {T} SET Name = '{N}', Data = NULL WHERE Amount >= {A}"};
const char* const kFilters[] = {"Amount > 40", "Name = 'Bob'", "Amount <= 20 or Name = 'eve'",
                                "Id >= 30"};

struct TStep {
  TOp Op = TOp::kFirst;
  std::int32_t A = 0;  // Id, key, range low, distance, index, filter
  std::int32_t B = 0;  // Amount, range high
  std::int32_t Name = 0;
  std::int32_t Memo = 0;  // index into kBlobSizes
  std::int32_t Data = 0;
  bool Stream = false;  // written through the BLOB stream, not the field
  std::uint32_t Seed = 0;

  std::string Text() const {
    std::ostringstream out;
    out << kOpNames[static_cast<int>(Op)];
    switch (Op) {
      case TOp::kAppend:
      case TOp::kAppendCancel:
      case TOp::kOtherAppend:
        out << " Id=" << A << " Amount=" << B << " Name=" << kNames[Name];
        [[fallthrough]];
      case TOp::kEdit:
      case TOp::kEditCancel:
      case TOp::kOtherEdit:
        if (Op == TOp::kEdit || Op == TOp::kEditCancel || Op == TOp::kOtherEdit)
          out << " Amount=" << B << " Name=" << kNames[Name];
        out << " Notes=" << kBlobSizes[Memo] << "B Data=" << kBlobSizes[Data] << "B"
            << (Stream ? " by stream" : " by field") << " seed " << Seed;
        break;
      case TOp::kFindKey:
      case TOp::kLocate:
        out << " " << A << " / " << kNames[Name];
        break;
      case TOp::kRange:
        out << " " << A << ".." << B << " / " << kNames[Name] << "..";
        break;
      case TOp::kFilter: out << " \"" << kFilters[A] << "\""; break;
      case TOp::kMoveBy: out << " " << A; break;
      case TOp::kIndex: out << " \"" << kIndexes[A] << "\""; break;
      case TOp::kSelect:
        out << " \"" << kSelects[B] << "\" A=" << A << " N=" << kNames[Name]
            << (Stream ? " live" : " canned");
        break;
      case TOp::kExecSql: out << " \"" << kChanges[B] << "\" A=" << A << " B=" << Memo * 10 << " N=" << kNames[Name]; break;
      default: break;
    }
    return out.str();
  }
};

// otherSession: the script has steps of another session too.
std::vector<TStep> MakeScript(std::uint32_t seed, int steps, bool otherSession = false) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n)); };
  // Weights: writes and moves often, transactions and index switches now
  // and then.
  std::vector<std::pair<TOp, int>> weights = {
      {TOp::kAppend, 14}, {TOp::kEdit, 10},   {TOp::kEditCancel, 3}, {TOp::kAppendCancel, 2},
      {TOp::kDelete, 4},  {TOp::kFindKey, 5}, {TOp::kRange, 4},      {TOp::kEmptyRange, 2},
      {TOp::kCancelRange, 4}, {TOp::kFilter, 3}, {TOp::kUnfilter, 3}, {TOp::kLocate, 4},
      {TOp::kFirst, 4},   {TOp::kLast, 3},    {TOp::kNext, 6},       {TOp::kPrior, 4},
      {TOp::kMoveBy, 3},  {TOp::kStart, 3},   {TOp::kCommit, 2},     {TOp::kRollback, 3},
      {TOp::kIndex, 4},   {TOp::kRefresh, 2},  {TOp::kSelect, 4},     {TOp::kExecSql, 4}};
  if (otherSession) {
    weights.insert(weights.end(),
                   {{TOp::kOtherEdit, 6}, {TOp::kOtherDelete, 2}, {TOp::kOtherAppend, 3}});
  }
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
    step.Name = pick(5);
    step.Memo = pick(6);
    step.Data = pick(6);
    step.Stream = pick(2) == 1;
    step.Seed = static_cast<std::uint32_t>(random());
    switch (step.Op) {
      case TOp::kAppend:
      case TOp::kAppendCancel:
      case TOp::kOtherAppend: step.A = 1 + pick(60); step.B = pick(60); break;
      case TOp::kEdit:
      case TOp::kEditCancel:
      case TOp::kOtherEdit: step.B = pick(60); break;
      case TOp::kFindKey:
      case TOp::kLocate: step.A = pick(61); break;
      case TOp::kRange:
        step.A = pick(60);
        step.B = step.A + pick(25);
        break;
      case TOp::kFilter: step.A = pick(4); break;
      case TOp::kMoveBy: step.A = pick(7) - 3; break;
      case TOp::kIndex: step.A = pick(3); break;
      case TOp::kSelect:
      case TOp::kExecSql:
        step.A = pick(61);
        step.B = pick(5);
        break;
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

// What an action did: "ok", its answer, or the error it raised.
template <class F>
std::string Outcome(F&& action) {
  try {
    return action();
  } catch (const EKORVELEngineError& error) {
    return "engine error " + std::to_string(error.ErrorCode());
  } catch (const EDatabaseError& error) {
    return std::string("database error ") + error.what();
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
}

class TSide {
 public:
  TSide(TKORVELDatabase& database, std::string databaseName, std::string sessionName,
        std::string tableName)
      : database_(database),
        databaseName_(databaseName),
        sessionName_(sessionName),
        tableName_(tableName),
        table_(std::make_unique<TKORVELTable>(nullptr)) {
    table_->SetDatabaseName(databaseName);
    table_->SetSessionName(sessionName);
    table_->SetTableName(tableName);
  }
  ~TSide() {
    try {
      if (database_.InTransaction()) database_.Rollback();
      table_->Close();
    } catch (...) {
      // The comparison has been made.
    }
  }

  void Create() {
    table_->FieldDefs().Add(0, "Id", ftInteger, 0, true);
    table_->FieldDefs().Add(0, "Amount", ftInteger, 0, false);
    table_->FieldDefs().Add(0, "Name", ftString, 10, false);
    table_->FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    table_->FieldDefs().Add(0, "Data", ftBlob, 0, false);
    table_->IndexDefs().Add("", "Id", ixPrimary);
    table_->IndexDefs().Add("ByAmount", "Amount", 0);
    table_->IndexDefs().Add("ByName", "Name", ixCaseInsensitive);
    table_->CreateTable();
    table_->Open();
  }

  // The table another side created, opened by this side's session.
  void Open() { table_->Open(); }
  bool InTransaction() const { return database_.InTransaction(); }
  // The Id of the record the data set stands on (0 when it is empty).
  std::int32_t CurrentId() {
    std::int32_t id = 0;
    (void)Outcome([&] {
      if (!table_->IsEmpty()) id = table_->FieldByName("Id")->AsInteger();
      return std::string();
    });
    return id;
  }

  // Runs one step: what it answered, the database's own name left out.
  std::string Run(const TStep& step) { return WithoutDatabaseName(Answer(step)); }

  // A step of another session (kOther*), run by this side as that session
  // on the record with the given Id.
  std::string RunOther(const TStep& step, std::int32_t id) {
    TKORVELTable& t = *table_;
    std::string found;
    if (step.Op != TOp::kOtherAppend) {
      found = Outcome([&] { return std::string(t.FindKey({TVariant(id)}) ? "found" : "not found"); });
      if (found != "found") return WithoutDatabaseName(found);
    }
    if (step.Op == TOp::kOtherDelete) {
      return WithoutDatabaseName(Outcome([&] {
        t.Delete();
        return std::string("deleted");
      }));
    }
    return WithoutDatabaseName(Write(step, [&] {
      if (step.Op == TOp::kOtherEdit) {
        t.Edit();
        return;
      }
      t.Append();
      t.FieldByName("Id")->SetAsInteger(step.A);
    }));
  }

 private:
  std::string WithoutDatabaseName(std::string text) const {
    const std::string quoted = "'" + databaseName_ + "'";
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at))
      text.replace(at, quoted.size(), "'the database'");
    return text;
  }

  std::string Answer(const TStep& step) {
    TKORVELTable& t = *table_;
    switch (step.Op) {
      case TOp::kAppend:
      case TOp::kAppendCancel:
        return Write(step, [&] {
          t.Append();
          t.FieldByName("Id")->SetAsInteger(step.A);
        });
      case TOp::kEdit:
      case TOp::kEditCancel: return Write(step, [&] { t.Edit(); });
      case TOp::kDelete:
        return Outcome([&] {
          t.Delete();
          return std::string("ok");
        });
      case TOp::kFindKey:
        return Outcome([&] {
          return std::string(t.FindKey({KeyValue(step.A, step.Name)}) ? "found" : "not found");
        });
      case TOp::kRange:
      case TOp::kEmptyRange:
        return Outcome([&] {
          const std::string field = KeyField();
          t.SetRangeStart();
          SetKeyField(field, step.A, step.Name);
          t.SetRangeEnd();
          if (step.Op == TOp::kEmptyRange)
            SetKeyField(field, step.A - 1, step.Name);
          else
            SetKeyField(field, step.B, std::min(step.Name + 2, 4));
          t.ApplyRange();
          return std::string("ok");
        });
      case TOp::kCancelRange:
        return Outcome([&] {
          t.CancelRange();
          return std::string("ok");
        });
      case TOp::kFilter:
        return Outcome([&] {
          t.SetFilterText(kFilters[step.A]);
          t.SetFiltered(true);
          return std::string("ok");
        });
      case TOp::kUnfilter:
        return Outcome([&] {
          t.SetFiltered(false);
          return std::string("ok");
        });
      case TOp::kLocate:
        return Outcome([&] {
          const bool byName = step.A % 2 == 0;
          const bool found = byName ? t.Locate("Name", TVariant(std::string(kNames[step.Name])),
                                               loCaseInsensitive)
                                    : t.Locate("Amount", TVariant(step.A), 0);
          return std::string(found ? "found" : "not found");
        });
      case TOp::kFirst: return Move([&] { t.First(); });
      case TOp::kLast: return Move([&] { t.Last(); });
      case TOp::kNext: return Move([&] { t.Next(); });
      case TOp::kPrior: return Move([&] { t.Prior(); });
      case TOp::kMoveBy:
        return Outcome([&] { return "moved " + std::to_string(t.MoveBy(step.A)); });
      case TOp::kStart:
        return Outcome([&] {
          database_.StartTransaction({});
          return std::string("ok");
        });
      case TOp::kCommit:
        return Outcome([&] {
          database_.Commit(false);
          return std::string("ok");
        });
      case TOp::kRollback:
        return Outcome([&] {
          database_.Rollback();
          return std::string("ok");
        });
      case TOp::kIndex:
        return Outcome([&] {
          t.SetIndexName(kIndexes[step.A]);
          return std::string("ok");
        });
      case TOp::kRefresh: return Move([&] { t.Refresh(); });
      case TOp::kSelect:
      case TOp::kExecSql: return Sql(step);
      case TOp::kOtherEdit:
      case TOp::kOtherDelete:
      case TOp::kOtherAppend:
      case TOp::kCount: break;
    }
    return "?";
  }

 public:
  // What the data set shows: state, position, count and the current
  // record with both BLOBs, read through the field and the stream.
  std::string Shown() {
    TKORVELTable& t = *table_;
    return Outcome([&] {
      std::string out = "bof " + std::to_string(t.Bof()) + " eof " + std::to_string(t.Eof()) +
                        " count " + std::to_string(t.RecordCount()) + " recno " +
                        std::to_string(t.RecNo());
      if (!t.IsEmpty()) out += " | " + Record();
      return out;
    });
  }

  // Every record of the table in key order, no range, no filter.
  std::string Whole() {
    TKORVELTable& t = *table_;
    return Outcome([&] {
      if (database_.InTransaction()) database_.Commit(false);
      t.SetFiltered(false);
      t.CancelRange();
      t.SetIndexName("");
      t.First();
      std::string out;
      while (!t.Eof()) {
        out += Record() + "\n";
        t.Next();
      }
      return out;
    });
  }

 private:
  template <class F>
  std::string Move(F&& move) {
    return Outcome([&] {
      move();
      return std::string("ok");
    });
  }

  template <class F>
  std::string Write(const TStep& step, F&& begin) {
    TKORVELTable& t = *table_;
    const std::string result = Outcome([&] {
      begin();
      t.FieldByName("Amount")->SetAsInteger(step.B);
      t.FieldByName("Name")->SetAsString(kNames[step.Name]);
      SetBlob("Notes", kBlobSizes[step.Memo], step.Seed, true, step.Stream);
      SetBlob("Data", kBlobSizes[step.Data], step.Seed + 1, false, !step.Stream);
      // The record being edited shows its new values.
      const std::string editing = Record();
      if (step.Op == TOp::kEditCancel || step.Op == TOp::kAppendCancel) {
        t.Cancel();
        return "cancelled, was " + editing;
      }
      t.Post();
      return "posted, was " + editing;
    });
    if (t.State() != TDataSetState::dsBrowse) {
      try {
        t.Cancel();
      } catch (...) {
        // The step's outcome says what failed.
      }
    }
    return result;
  }

  void SetBlob(const char* name, int size, std::uint32_t seed, bool text, bool byStream) {
    auto& field = dynamic_cast<TBlobField&>(*table_->FieldByName(name));
    if (size < 0) {
      field.Clear();
      return;
    }
    const std::string value = Bytes(size, seed, text);
    if (!byStream) {
      field.SetAsString(value);
      return;
    }
    TKORVELBlobStream stream(field, TBlobStreamMode::bmWrite);
    std::size_t done = 0;
    std::size_t piece = 7;
    while (done < value.size()) {
      const std::size_t n = std::min(piece, value.size() - done);
      stream.WriteBuffer(value.data() + done, static_cast<std::int64_t>(n));
      done += n;
      piece = piece * 3 + 101;
    }
  }

  std::string Blob(const char* name) {
    auto& field = dynamic_cast<TBlobField&>(*table_->FieldByName(name));
    const std::string byField = field.AsString();
    std::unique_ptr<TStream> stream = table_->CreateBlobStream(&field, TBlobStreamMode::bmRead);
    std::string byStream(static_cast<std::size_t>(stream->Size()), '\0');
    stream->ReadBuffer(byStream.data(), static_cast<std::int64_t>(byStream.size()));
    std::string out = field.IsNull() ? "null " : "";
    out += Hash(byField);
    if (byStream != byField) out += " (stream " + Hash(byStream) + ")";
    return out;
  }

  std::string Record() {
    TKORVELTable& t = *table_;
    return t.FieldByName("Id")->AsString() + " " + t.FieldByName("Amount")->AsString() + " " +
           t.FieldByName("Name")->AsString() + " notes " + Blob("Notes") + " data " + Blob("Data");
  }

  std::string KeyField() const {
    const std::string index = table_->IndexName();
    return index == "ByAmount" ? "Amount" : index == "ByName" ? "Name" : "Id";
  }
  TVariant KeyValue(std::int32_t number, std::int32_t name) const {
    if (KeyField() == "Name") return TVariant(std::string(kNames[name]));
    return TVariant(number);
  }
  void SetKeyField(const std::string& field, std::int32_t number, std::int32_t name) {
    if (field == "Name")
      table_->FieldByName(field)->SetAsString(kNames[name]);
    else
      table_->FieldByName(field)->SetAsInteger(number);
  }

  // A statement of the query component on the table's database: the rows
  // of a SELECT (canned or live), the rows a change affected.
  std::string Sql(const TStep& step) {
    std::string text = step.Op == TOp::kSelect ? kSelects[step.B] : kChanges[step.B];
    const auto put = [&text](const std::string& mark, const std::string& value) {
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    };
    put("{T}", tableName_);
    put("{A}", std::to_string(step.A));
    put("{B}", std::to_string(step.Memo * 10));
    put("{N}", kNames[step.Name]);
    TKORVELQuery query(nullptr);
    query.SetDatabaseName(databaseName_);
    query.SetSessionName(sessionName_);
    query.SetSQLText(text);
    return Outcome([&] {
      if (step.Op == TOp::kExecSql) {
        query.ExecSQL();
        return "rows " + std::to_string(query.RowsAffected());
      }
      query.SetRequestLive(step.Stream);
      query.Open();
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
      query.Close();
      return out;
    });
  }

  TKORVELDatabase& database_;
  std::string databaseName_;
  std::string sessionName_;
  std::string tableName_;
  std::unique_ptr<TKORVELTable> table_;
};

// Where a run's two sides first differed.
struct TMismatch {
  int Step = -1;  // -1: none; the script's size: the final table
  std::string Local;
  std::string Remote;
  explicit operator bool() const { return Step >= 0; }
};

class RemoteTableDifferentialThreads : public RemoteComponentsFixture {
 protected:
  // Runs the script on a fresh table on each side, comparing after every
  // step and at the end.
  TMismatch Compare(const std::vector<TStep>& script) {
    const std::string name = "Diff" + std::to_string(++runs_);
    TSide local(*local_, "near", "Default", name);
    TSide remote(*remote_, "far", "far", name);
    local.Create();
    remote.Create();
    // The other session of each side, on the same table, when the script
    // has its steps.
    std::optional<TSide> localOther;
    std::optional<TSide> remoteOther;
    if (std::any_of(script.begin(), script.end(),
                    [](const TStep& step) { return step.Op >= TOp::kOtherEdit; })) {
      OtherSessions();
      localOther.emplace(*otherLocal_, "near2", "near2", name);
      remoteOther.emplace(*otherRemote_, "far2", "far2", name);
      localOther->Open();
      remoteOther->Open();
    }
    auto run = [](TSide& side, std::optional<TSide>& other, const TStep& step) {
      if (step.Op < TOp::kOtherEdit) return side.Run(step);
      // Not while this session's transaction holds the table.
      if (side.InTransaction()) return std::string("skipped in a transaction");
      return "other: " + other->RunOther(step, side.CurrentId());
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
      // The step first, then what it left shown (a + b leaves their order open).
      std::string a = run(local, localOther, script[i]);
      a += " => " + local.Shown();
      std::string b = run(remote, remoteOther, script[i]);
      b += " => " + remote.Shown();
      if (a != b || Corrupt(a) || Corrupt(b)) return {static_cast<int>(i), a, b};
    }
    const std::string a = local.Whole();
    const std::string b = remote.Whole();
    if (a != b || Corrupt(a) || Corrupt(b)) return {static_cast<int>(script.size()), a, b};
    return {};
  }

  // A file reported damaged is a fault even when both sides agree on it.
  static bool Corrupt(const std::string& shown) {
    for (const ErrorCode code :
         {KORVEL_HEADERCORRUPT, KORVEL_FILECORRUPT, KORVEL_MEMOCORRUPT, KORVEL_INDEXCORRUPT})
      if (shown.find("engine error " + std::to_string(code)) != std::string::npos) return true;
    return false;
  }

  // The shortest script found (by dropping runs of steps, then single
  // ones) that still shows a mismatch; bounded in runs.
  std::vector<TStep> CutDown(std::vector<TStep> script, const TMismatch& first) {
    // Nothing after the step that differed matters.
    if (first.Step < static_cast<int>(script.size())) script.resize(static_cast<std::size_t>(first.Step) + 1);
    int budget = 150;
    for (std::size_t chunk = std::max<std::size_t>(script.size() / 2, 1); chunk >= 1 && budget > 0;
         chunk /= 2) {
      for (std::size_t at = 0; at + chunk <= script.size() && budget > 0;) {
        std::vector<TStep> shorter(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(at));
        shorter.insert(shorter.end(), script.begin() + static_cast<std::ptrdiff_t>(at + chunk), script.end());
        --budget;
        if (const TMismatch m = Compare(shorter)) {
          if (m.Step < static_cast<int>(shorter.size())) shorter.resize(static_cast<std::size_t>(m.Step) + 1);
          script = std::move(shorter);
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    return script;
  }

  void RunSeed(std::uint32_t seed, int steps, bool otherSession = false) {
    const std::vector<TStep> script = MakeScript(seed, steps, otherSession);
    const TMismatch mismatch = Compare(script);
    if (!mismatch) return;
    std::ostringstream report;
    report << "seed " << seed << ": local and remote differ at "
           << (mismatch.Step == static_cast<int>(script.size()) ? std::string("the final table")
                                                                : "step " + std::to_string(mismatch.Step) +
                                                                      " (" + script[mismatch.Step].Text() + ")")
           << " (or a file reported damaged)\n  local:  " << mismatch.Local << "\n  remote: " << mismatch.Remote;
    const std::vector<TStep> cut = CutDown(script, mismatch);
    report << "\ncut down to " << cut.size() << " steps:\n";
    for (const TStep& step : cut) report << "  " << step.Text() << "\n";
    if (const TMismatch again = Compare(cut)) {
      report << "where, "
             << (again.Step == static_cast<int>(cut.size()) ? std::string("in the final table")
                                                            : "after step " + std::to_string(again.Step))
             << ", local shows:\n  " << again.Local << "\nand remote:\n  " << again.Remote;
    }
    ADD_FAILURE() << report.str();
  }

  // The second session of each side, made once: a local session on the
  // local folder ("near2"), a remote session of the same server ("far2").
  void OtherSessions() {
    if (otherLocal_ != nullptr) return;
    otherLocalSession_ = std::make_unique<TKORVELSession>(nullptr);
    otherLocalSession_->SetSessionName("near2");
    otherLocal_ = std::make_unique<TKORVELDatabase>(nullptr);
    otherLocal_->SetDatabaseName("near2");
    otherLocal_->SetSessionName("near2");
    otherLocal_->SetDirectory(dir_.file("local"));
    otherRemoteSession_ = std::make_unique<TKORVELSession>(nullptr);
    otherRemoteSession_->SetSessionName("far2");
    otherRemoteSession_->SetSessionType(TSessionType::stRemote);
    otherRemoteSession_->SetRemoteAddress("127.0.0.1");
    otherRemoteSession_->SetRemotePort(port_);
    otherRemoteSession_->SetRemoteUser("alice");
    otherRemoteSession_->SetRemotePassword("secret");
    otherRemote_ = std::make_unique<TKORVELDatabase>(nullptr);
    otherRemote_->SetDatabaseName("far2");
    otherRemote_->SetSessionName("far2");
    otherRemote_->SetRemoteDatabase("Db");
  }
  void TearDown() override {
    otherRemote_.reset();
    otherLocal_.reset();
    otherRemoteSession_.reset();
    otherLocalSession_.reset();
    RemoteComponentsFixture::TearDown();
  }

  int runs_ = 0;
  std::unique_ptr<TKORVELSession> otherLocalSession_;
  std::unique_ptr<TKORVELSession> otherRemoteSession_;
  std::unique_ptr<TKORVELDatabase> otherLocal_;
  std::unique_ptr<TKORVELDatabase> otherRemote_;
};

// The seeds and the script length: CI's, or KORVEL_DIFF_SEEDS and
// KORVEL_DIFF_STEPS.
constexpr int kStepsPerSeed = 120;

TEST_F(RemoteTableDifferentialThreads, RandomScriptsShowTheSameOnBothSides) {
  const testing::TSeedRange range = testing::SeedsToRun(kStepsPerSeed);
  for (std::uint32_t seed = range.First; seed <= range.Last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, range.Steps);
  }
}

// The same with a second session of each side writing to the table: it
// edits (values and BLOBs) or deletes the record the data set stands on,
// or appends one, between the data set's steps. The data sets' sessions
// detect changes strictly, so that each of their operations sees the
// other session's writes, locally as through the server.
TEST_F(RemoteTableDifferentialThreads, RandomScriptsWithAnotherSessionWritingShowTheSameOnBothSides) {
  GetDefaultSession()->SetStrictChangeDetection(true);
  session_->SetStrictChangeDetection(true);
  const testing::TSeedRange range = testing::SeedsToRun(kStepsPerSeed);
  for (std::uint32_t seed = range.First; seed <= range.Last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunSeed(seed, range.Steps, true);
  }
}

// The cases the random scripts first found, kept as named scripts.
TEST_F(RemoteTableDifferentialThreads, FoundCasesShowTheSameOnBothSides) {
  auto step = [](TOp op, std::int32_t a = 0, std::int32_t b = 0) {
    TStep s;
    s.Op = op;
    s.A = a;
    s.B = b;
    return s;
  };
  auto blobs = [](TStep s, int memo, int data, bool stream) {
    s.Memo = memo;
    s.Data = data;
    s.Stream = stream;
    s.Seed = 99;
    return s;
  };
  auto named = [](TStep s, int name) {
    s.Name = name;
    return s;
  };
  const std::vector<std::pair<std::string, std::vector<TStep>>> cases = {
      {"a range cancelled shows every record again",
       {step(TOp::kAppend, 64, 1), step(TOp::kAppend, 10, 2), step(TOp::kRange, 89, 95),
        step(TOp::kCancelRange), step(TOp::kFirst), step(TOp::kRefresh)}},
      {"a range around one record cancelled",
       {step(TOp::kAppend, 64, 1), step(TOp::kAppend, 10, 2), step(TOp::kRange, 5, 20),
        step(TOp::kCancelRange), step(TOp::kFirst)}},
      {"an index switch after an empty range keeps the same record",
       {step(TOp::kAppend, 1, 30), step(TOp::kEmptyRange, 61), step(TOp::kAppend, 20, 5),
        step(TOp::kIndex, 1)}},
      {"a BLOB written in a rolled back transaction reads as before",
       {blobs(step(TOp::kAppend, 1, 1), 0, 0, false), step(TOp::kStart),
        blobs(step(TOp::kEdit, 0, 2), 3, 3, false), step(TOp::kRollback), step(TOp::kRefresh)}},
      {"a BLOB appended in a rolled back transaction",
       {blobs(step(TOp::kAppend, 1, 1), 2, 4, true), step(TOp::kStart),
        blobs(step(TOp::kAppend, 2, 2), 5, 3, false), blobs(step(TOp::kEdit, 0, 3), 1, 0, true),
        step(TOp::kRollback), step(TOp::kFirst), step(TOp::kNext)}},
      // The rollback takes the record back under the data set; the next
      // operation (here the failed commit's BLOB reads of the shown record)
      // sees the count the table now has.
      {"the count after a rollback, as the next operation sees it",
       {step(TOp::kStart), step(TOp::kAppend, 47, 56), step(TOp::kRollback), step(TOp::kCommit),
        step(TOp::kUnfilter)}},
      {"a range's count after a rolled back edit moved a record out of it",
       {step(TOp::kIndex, 2), named(blobs(step(TOp::kAppend, 44, 14), 5, 2, true), 4),
        named(blobs(step(TOp::kAppend, 21, 28), 0, 2, false), 4), step(TOp::kStart),
        named(step(TOp::kEmptyRange), 4), blobs(step(TOp::kEdit, 0, 2), 1, 0, false),
        step(TOp::kRollback), step(TOp::kStart)}},
      // The statement's insert is under the table's data set; its next
      // operation (the BLOB reads of the shown record, after a rollback
      // refused before any request) sees the count the table now has.
      {"a statement's insert, as the table's next BLOB read sees it",
       {named(blobs(step(TOp::kAppend, 9, 39), 0, 1, true), 3),
        named(blobs(step(TOp::kExecSql, 1, 2), 1, 0, false), 2), step(TOp::kRollback),
        step(TOp::kFirst)}},
  };
  for (const auto& [what, script] : cases) {
    if (const TMismatch m = Compare(script)) {
      ADD_FAILURE() << what << ": differ at step " << m.Step << "\n  local:  " << m.Local
                    << "\n  remote: " << m.Remote;
    }
  }
}

// While it lives, no file of the process may grow beyond `limit` bytes: a
// write past it is refused (EFBIG), one below it goes in. Both sides of the
// differential live in this process, so each is limited in turn.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t limit) {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousSignal_);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previousSignal_)(int) = SIG_DFL;
};

// The largest file of a table in a folder.
std::uintmax_t LargestTableFile(const std::string& folder, const std::string& table) {
  std::uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > table.size() && name.compare(0, table.size() + 1, table + ".") == 0)
      largest = std::max(largest, entry.file_size());
  }
  return largest;
}

// A commit that fails part-way (its files may not grow past a limit, so
// writes in place go in and the first one that extends a file is refused),
// then a rollback: the server's table must end as the local one, step by
// step and whole, and neither may report a damaged file. Limits from "no
// growth at all" to "most of it fits" put the failure at different writes.
TEST_F(RemoteTableDifferentialThreads, RollbackAfterAPartialCommitLeavesBothSidesAlike) {
  auto step = [](TOp op, std::int32_t a = 0, std::int32_t b = 0, int memo = 0, int data = 0) {
    TStep s;
    s.Op = op;
    s.A = a;
    s.B = b;
    s.Memo = memo;
    s.Data = data;
    s.Seed = static_cast<std::uint32_t>(a * 131 + b);
    return s;
  };
  // Records with BLOBs before the transaction; in it, edits in place,
  // BLOBs replaced and grown, appends, a delete.
  const std::vector<TStep> before = {
      step(TOp::kAppend, 1, 10, 3, 4), step(TOp::kAppend, 2, 20, 4, 3), step(TOp::kAppend, 3, 30, 2, 0),
      step(TOp::kAppend, 4, 40, 0, 5)};
  const std::vector<TStep> inTransaction = {
      step(TOp::kStart),          step(TOp::kFirst),          step(TOp::kEdit, 0, 11, 5, 4),
      step(TOp::kNext),           step(TOp::kEdit, 0, 21, 0, 0), step(TOp::kAppend, 5, 50, 5, 5),
      step(TOp::kAppend, 6, 60, 3, 3), step(TOp::kLast),       step(TOp::kDelete)};
  const std::vector<TStep> after = {step(TOp::kRollback), step(TOp::kFirst), step(TOp::kNext),
                                    step(TOp::kRefresh)};
  const std::string localFolder = dir_.file("local");
  const std::string remoteFolder = dir_.file("db");
  int failedCommits = 0;
  for (const std::uintmax_t margin : {0u, 600u, 4096u, 16384u, 70000u, 160000u}) {
    SCOPED_TRACE("margin " + std::to_string(margin));
    const std::string name = "Partial" + std::to_string(margin);
    TSide local(*local_, "near", "Default", name);
    TSide remote(*remote_, "far", "far", name);
    local.Create();
    remote.Create();
    auto both = [&](const TStep& s) {
      std::string a = local.Run(s);
      a += " => " + local.Shown();
      std::string b = remote.Run(s);
      b += " => " + remote.Shown();
      EXPECT_EQ(a, b) << s.Text();
      EXPECT_FALSE(Corrupt(a) || Corrupt(b)) << s.Text() << "\n" << a << "\n" << b;
    };
    for (const TStep& s : before) both(s);
    for (const TStep& s : inTransaction) both(s);
    // The commit, each side under its own files' limit.
    const TStep commit = step(TOp::kCommit);
    std::string a;
    {
      TFileSizeLimit limit(LargestTableFile(localFolder, name) + margin);
      a = local.Run(commit);
    }
    a += " => " + local.Shown();
    std::string b;
    {
      TFileSizeLimit limit(LargestTableFile(remoteFolder, name) + margin);
      b = remote.Run(commit);
    }
    b += " => " + remote.Shown();
    EXPECT_EQ(a, b) << "the commit";
    if (a.rfind("engine error", 0) == 0) ++failedCommits;
    for (const TStep& s : after) both(s);
    const std::string wholeLocal = local.Whole();
    const std::string wholeRemote = remote.Whole();
    EXPECT_EQ(wholeLocal, wholeRemote);
    EXPECT_FALSE(Corrupt(wholeLocal) || Corrupt(wholeRemote)) << wholeLocal << "\n" << wholeRemote;
  }
  // The limits did make commits fail.
  EXPECT_GE(failedCommits, 2);
}

}  // namespace
}  // namespace korvel
