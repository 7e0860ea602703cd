#pragma once

// A statement of the differential tests with the constants of its
// comparisons turned into parameters ("A > 5" becomes "A > ?", "S = 'ab'"
// becomes "S = ?"), so that one prepared statement of each engine runs again
// and again with new values and the two are compared on every execution.
// Constants elsewhere (select lists, TOP, LIMIT, IN lists, LIKE patterns,
// signed numbers, HAVING, whose grammar takes no parameter) stay as they
// are.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/native_value.h"
#include "sql/data_query.h"
#include "sql/query_statement.h"
#include "sql/run/select_run.h"
#include "sql/tests/select_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace korvel::testing {

struct TParamValue {
  bool Text = false;
  std::string Value;  // digits, or the text without quotes
  bool operator==(const TParamValue&) const = default;
};

struct TParameterised {
  std::string Sql;
  std::vector<TParamValue> Values;
};

inline TParameterised Parameterise(const std::string& sql) {
  static const char* const kBefore[] = {"=", "<>", "<", "<=", ">", ">=", "BETWEEN", "AND"};
  TParameterised out;
  std::string previous;
  bool having = false;
  std::size_t i = 0;
  const auto replaceable = [&] {
    for (const char* token : kBefore) {
      if (previous == token) return true;
    }
    return false;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      out.Sql += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool number = false;
    bool text = false;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      // "2.5" and "1e3" stay constants.
      number = end >= sql.size() || (sql[end] != '.' && !std::isalpha(static_cast<unsigned char>(sql[end])));
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_' ||
                                  sql[end] == '.' || sql[end] == '@')) {
        ++end;
      }
    } else if (c == '\'') {
      end = sql.find('\'', i + 1);
      end = end == std::string::npos ? sql.size() : end + 1;
      text = true;
    } else if ((c == '<' || c == '>') && end < sql.size() && (sql[end] == '=' || sql[end] == '>')) {
      ++end;
    }
    std::string token = sql.substr(i, end - i);
    if ((number || (text && token.size() >= 2)) && !having && replaceable()) {
      out.Values.push_back({text, text ? token.substr(1, token.size() - 2) : token});
      out.Sql += "?";
    } else {
      out.Sql += token;
    }
    for (char& k : token) k = static_cast<char>(std::toupper(static_cast<unsigned char>(k)));
    if (token == "HAVING") having = true;
    if (token == "SELECT" || token == "ORDER" || token == "UNION" || token == "INTERSECT" ||
        token == "EXCEPT") {
      having = false;
    }
    previous = token;
    i = end;
  }
  return out;
}

// Values for the same places: numbers moved by -5..5 but never below 0 (the
// replaced ones carry no sign), words of one to three of the letters a..d.
inline std::vector<TParamValue> NewParamValues(const std::vector<TParamValue>& values, TRandomPick& pick) {
  std::vector<TParamValue> out;
  for (const TParamValue& value : values) {
    TParamValue next{value.Text, {}};
    if (value.Text) {
      const int length = pick.Between(1, 3);
      for (int k = 0; k < length; ++k) next.Value += static_cast<char>('a' + pick.Pick(4));
    } else {
      next.Value = std::to_string(std::max(0, std::stoi(value.Value) + pick.Between(-5, 5)));
    }
    out.push_back(std::move(next));
  }
  return out;
}

// The values as our statement's parameters (integers, strings); the
// storage lives as long as the binding.
class TOurParams {
 public:
  explicit TOurParams(const std::vector<TParamValue>& values) : numbers_(values.size()) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      TStatementParam param;
      if (values[i].Text) {
        param.DataType = dtString;
        param.Value = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(values[i].Value.data()), values[i].Value.size());
      } else {
        const std::int32_t number = std::stoi(values[i].Value);
        std::memcpy(numbers_[i].data(), &number, 4);
        param.DataType = dtInteger;
        param.Value = std::span<const std::uint8_t>(numbers_[i].data(), 4);
      }
      params_.push_back(param);
    }
  }
  const std::vector<TStatementParam>& Params() const { return params_; }

 private:
  std::vector<std::array<std::uint8_t, 4>> numbers_;
  std::vector<TStatementParam> params_;
};

// SQLite's rows of its prepared statement for the values.
inline std::vector<TRow> TheirRows(sqlite3_stmt* statement, const std::vector<TParamValue>& values) {
  sqlite3_reset(statement);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    if (values[i].Text) {
      sqlite3_bind_text(statement, at, values[i].Value.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(statement, at, std::stoll(values[i].Value));
    }
  }
  return SqliteOracle::StepRows(statement);
}

inline std::string ShownValues(const std::vector<TParamValue>& values) {
  std::string shown;
  for (const TParamValue& value : values) {
    shown += (shown.empty() ? "" : ", ") + (value.Text ? "'" + value.Value + "'" : value.Value);
  }
  return shown;
}

// The fixture's statements prepared once in each engine and executed
// `executions` times, first with the statement's own values, then with new
// ones; the rows compared on every execution (as multisets unless ordered).
class ParameterisedFixture : public SelectFixture {
 protected:
  ::testing::AssertionResult ExecutionsAgree(sqlite3* db, const std::string& ours, const std::string& theirs,
                                             bool live, bool ordered, TRandomPick& pick, int executions) {
    const TParameterised our = Parameterise(ours);
    const TParameterised their = Parameterise(theirs);
    if (our.Values != their.Values) {
      return ::testing::AssertionFailure() << "the texts differ in their constants: " << ours;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, their.Sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return ::testing::AssertionFailure() << "sqlite: " << sqlite3_errmsg(db) << " in " << their.Sql;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> held(statement, sqlite3_finalize);
    std::unique_ptr<TQueryStatement> prepared;
    std::vector<TParamValue> values = our.Values;
    // What the first execution ran with: every later one runs the same plan
    // by the same run, over the cursors it opened (nothing prepared or
    // opened again).
    const TSelectPlan* firstPlan = nullptr;
    const TSelectRun* firstRun = nullptr;
    std::vector<const TDataCursor*> firstCursors;
    for (int e = 0; e < executions; ++e) {
      if (e > 0) values = NewParamValues(our.Values, pick);
      std::vector<TRow> mine;
      std::string step = "preparing";
      try {
        if (!prepared) prepared = Prepared(our.Sql, live);
        step = "executing";
        prepared->ExecuteStatement(TOurParams(values).Params(), false);
        if (prepared->Query()->selectRun) prepared->Query()->selectRun->CheckInvariants();
        mine = ReadResult(*prepared).Rows;
      } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << step << " " << our.Sql << " with " << ShownValues(values)
                                             << ": " << error.what();
      }
      const TDataQuery& query = *prepared->Query();
      std::vector<const TDataCursor*> cursors;
      if (query.selectRun) {
        for (const TSelectSource& source : query.selectRun->Sources) cursors.push_back(source.Cursor.get());
      }
      if (e == 0) {
        firstPlan = query.selectPlan.get();
        firstRun = query.selectRun.get();
        firstCursors = cursors;
      } else if (query.selectPlan.get() != firstPlan || query.selectRun.get() != firstRun ||
                 cursors != firstCursors) {
        return ::testing::AssertionFailure() << "execution " << e << " of " << our.Sql
                                             << " prepared or opened again instead of running its plan again";
      }
      std::vector<TRow> rows = TheirRows(statement, values);
      if (!ordered) {
        std::sort(mine.begin(), mine.end());
        std::sort(rows.begin(), rows.end());
      }
      if (mine != rows) {
        return ::testing::AssertionFailure() << "execution " << e << (live ? " (live)" : "") << " of "
                                             << our.Sql << " with " << ShownValues(values) << ": "
                                             << mine.size() << " rows here, " << rows.size()
                                             << " in SQLite (" << their.Sql << ")";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace korvel::testing
