#pragma once
// The mixed-load run's shared pieces: the values the workers write (so that
// a record's memo can be checked against its other fields), the parser of
// their logs and of the final dump, and the model check that holds the
// tables against every logged outcome. Used by korvel-mixed-worker and the
// test that starts it.

#include <cstdint>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvel::mixed_load {

inline constexpr int kCounters = 8;

inline std::uint64_t TextHash(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const char c : text) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return hash;
}

inline std::string Filler(std::uint32_t seed, std::size_t length) {
  std::string out(length, 'a');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return out;
}

// A counter's memo follows its value: a record whose memo does not match
// its value is torn.
inline std::string CounterMemo(int k, int value) {
  const auto length = static_cast<std::size_t>((value * 37 + k * 101) % 1500);
  return "v=" + std::to_string(value) + ";k=" + std::to_string(k) + ";" +
         Filler(static_cast<std::uint32_t>(k * 7919 + value), length);
}

inline std::string ItemMemo(int id, int length, std::uint32_t seed) {
  return "i=" + std::to_string(id) + ";" + Filler(seed, static_cast<std::size_t>(length));
}

// One logged operation and its outcome.
struct TLoggedOp {
  enum TOutcome { kDone, kNotDone, kUnknown };
  char Kind = 0;  // I A D M T R
  std::vector<int> Counters;
  int Id = 0;
  int Length = 0;
  std::uint32_t Seed = 0;
  TOutcome Outcome = kUnknown;
  int Code = 0;
  std::string Text;
};

inline std::vector<TLoggedOp> ParseLog(std::istream& in) {
  std::vector<TLoggedOp> ops;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "P") {
      TLoggedOp op;
      op.Text = line;
      std::string kind;
      words >> kind;
      op.Kind = kind.empty() ? '?' : kind[0];
      if (op.Kind == 'I') {
        int k = 0;
        words >> k;
        op.Counters.push_back(k);
      } else if (op.Kind == 'T' || op.Kind == 'R') {
        std::string list;
        words >> list >> op.Id >> op.Length;
        std::istringstream parts(list);
        std::string part;
        while (std::getline(parts, part, ',')) op.Counters.push_back(std::stoi(part));
        op.Seed = static_cast<std::uint32_t>(op.Id);
      } else {
        words >> op.Id >> op.Length >> op.Seed;
      }
      ops.push_back(op);
    } else if (!ops.empty() && ops.back().Outcome == TLoggedOp::kUnknown && ops.back().Code == 0) {
      TLoggedOp& op = ops.back();
      if (head == "OK") {
        op.Outcome = TLoggedOp::kDone;
      } else if (head == "NO") {
        op.Outcome = TLoggedOp::kNotDone;
        words >> op.Code;
      } else if (head == "?") {
        words >> op.Code;
        if (op.Code == 0) op.Code = -2;
      }
      op.Text += " -> " + line;
    }
  }
  return ops;
}

// What the dump shows.
struct TDump {
  std::map<int, std::pair<int, bool>> Counters;  // value, memo matches
  std::multimap<int, std::string> Items;         // id -> "len hash"
  std::map<std::string, bool> Verified;
  std::vector<std::string> VerifyLines;
  bool Ended = false;
};

inline TDump ParseDump(std::istream& in) {
  TDump dump;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "C") {
      int k = 0;
      int value = 0;
      int ok = 0;
      words >> k >> value >> ok;
      dump.Counters[k] = {value, ok == 1};
    } else if (head == "X") {
      int id = 0;
      std::string length;
      std::string hash;
      words >> id >> length >> hash;
      dump.Items.emplace(id, length + " " + hash);
    } else if (head == "VERIFY") {
      std::string table;
      std::string result;
      words >> table >> result;
      dump.Verified[table] = result == "ok";
    } else if (head == "#") {
      dump.VerifyLines.push_back(line);
    } else if (head == "END") {
      dump.Ended = true;
    }
  }
  return dump;
}

inline std::string Shown(int id, int length, std::uint32_t seed) {
  const std::string memo = ItemMemo(id, length, seed);
  return std::to_string(memo.size()) + " " + std::to_string(TextHash(memo));
}

// Codes a busy table may answer with: a record, table or slot lock another
// session holds past the retries, or a record another session changed
// since it was read (8708; the edit then does nothing). Code 0 is a
// transaction rolled back on purpose.
inline const std::set<int>& ContentionCodes() {
  static const std::set<int> codes = {0, 8708, 10221, 10223, 10225, 10227, 10229, 10241, 10258};
  return codes;
}

struct TCheckResult {
  std::vector<std::string> Faults;
  std::map<char, int> Done;
  std::map<int, int> Codes;
};

// Holds the dump against every log. An item's possible states are kept as
// a set (present with a memo, or absent): an operation whose outcome is not
// known adds its result beside what was there.
inline TCheckResult Check(const std::vector<std::vector<TLoggedOp>>& logs, const TDump& dump) {
  TCheckResult result;
  auto fault = [&](const std::string& text) {
    if (result.Faults.size() < 50) result.Faults.push_back(text);
  };
  std::map<int, int> low;
  std::map<int, int> high;
  // Item id -> possible states ("" absent, else "len hash").
  std::map<int, std::set<std::string>> items;
  for (const auto& log : logs) {
    for (const TLoggedOp& op : log) {
      if (op.Outcome == TLoggedOp::kDone) ++result.Done[op.Kind];
      if (op.Outcome != TLoggedOp::kDone) ++result.Codes[op.Code];
      if (op.Outcome != TLoggedOp::kDone && op.Code != -2 && !ContentionCodes().contains(op.Code) &&
          !(op.Outcome == TLoggedOp::kUnknown && op.Code == 0)) {
        fault("unexpected failure: " + op.Text);
      }
      // A rolled-back transaction never reports success; one cut by a kill
      // reports nothing.
      if (op.Kind == 'R' && op.Outcome == TLoggedOp::kDone) fault("rollback reported as done: " + op.Text);
      const bool done = op.Outcome == TLoggedOp::kDone;
      const bool maybe = op.Outcome == TLoggedOp::kUnknown;
      if (op.Kind == 'I' || op.Kind == 'T') {
        for (const int k : op.Counters) {
          if (done) ++low[k];
          if (done || maybe) ++high[k];
        }
      }
      auto apply = [&](const std::string& state) {
        std::set<std::string>& states = items[op.Id];
        if (states.empty()) states.insert("");
        if (done) states.clear();
        if (done || maybe) states.insert(state);
      };
      switch (op.Kind) {
        case 'A':
        case 'T':
          apply(Shown(op.Id, op.Length, op.Seed));
          break;
        case 'R':
          items[op.Id].insert("");
          break;
        case 'D':
          apply("");
          break;
        case 'M': {
          // A rewrite keeps the item present: only its memo changes.
          std::set<std::string>& states = items[op.Id];
          const std::string next = Shown(op.Id, op.Length, op.Seed);
          if (done) states.clear();
          if (done || maybe) states.insert(next);
          break;
        }
        default:
          break;
      }
    }
  }
  for (int k = 1; k <= kCounters; ++k) {
    const auto at = dump.Counters.find(k);
    if (at == dump.Counters.end()) {
      fault("counter " + std::to_string(k) + " missing");
      continue;
    }
    const int value = at->second.first;
    if (value < low[k] || value > high[k]) {
      fault("counter " + std::to_string(k) + " is " + std::to_string(value) + ", the logs say " +
            std::to_string(low[k]) + ".." + std::to_string(high[k]));
    }
    if (!at->second.second) fault("counter " + std::to_string(k) + ": memo does not match its value");
  }
  if (dump.Counters.size() != static_cast<std::size_t>(kCounters)) fault("counter count differs");
  for (const auto& [id, shown] : dump.Items) {
    if (dump.Items.count(id) != 1) fault("item " + std::to_string(id) + " present more than once");
    const auto states = items.find(id);
    if (states == items.end()) {
      fault("item " + std::to_string(id) + " was never written");
    } else if (!states->second.contains(shown)) {
      fault("item " + std::to_string(id) + " shows " + shown + ", not a logged state");
    }
  }
  for (const auto& [id, states] : items) {
    if (!dump.Items.contains(id) && !states.contains(""))
      fault("item " + std::to_string(id) + " missing");
  }
  for (const char* table : {"Counters", "Items"}) {
    const auto at = dump.Verified.find(table);
    if (at == dump.Verified.end() || !at->second) fault(std::string("VERIFY of ") + table + " not clean");
  }
  for (const std::string& line : dump.VerifyLines) fault("verify: " + line);
  if (!dump.Ended) fault("the dump did not end");
  return result;
}

}  // namespace korvel::mixed_load
