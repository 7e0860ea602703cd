#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cursor/remote/remote_table_definitions.h"

namespace korvel {
namespace {

using TDefinitionsPtr = std::shared_ptr<const TRemoteTableDefinitions>;

std::string Folded(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The name in a random mix of cases: the cache folds them.
std::string AnyCase(const std::string& name, std::mt19937& random) {
  std::string out = name;
  for (char& c : out) {
    if (random() % 2 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TDefinitionsPtr NewDefinitions(std::uint16_t fieldCount) {
  auto definitions = std::make_shared<TRemoteTableDefinitions>();
  definitions->Header.FieldCount = fieldCount;
  return definitions;
}

// Random keeps, finds and releases over a few directories and tables,
// against a map of weak pointers that forgets nothing: a find returns what
// the last keep of that key stored while a cursor still holds it, else
// nothing, whatever sweeps happened in between.
TEST(RemoteDefinitionsCache, FindsWhatTheLastKeepStoredWhileItIsHeld) {
  static std::array<int, 6> directories{};
  const std::vector<std::string> tables = {"orders", "Customers", "t", "claims_2024"};
  std::map<std::pair<const void*, std::string>, std::weak_ptr<const TRemoteTableDefinitions>> model;
  std::vector<TDefinitionsPtr> held;
  std::mt19937 random(2024);
  for (int step = 0; step < 20000; ++step) {
    const void* directory = &directories[random() % directories.size()];
    const std::string& table = tables[random() % tables.size()];
    const auto key = std::make_pair(directory, Folded(table));
    switch (random() % 4) {
      case 0: {
        TDefinitionsPtr definitions = NewDefinitions(static_cast<std::uint16_t>(step % 1000 + 1));
        KeepRemoteDefinitions(directory, AnyCase(table, random), definitions);
        model[key] = definitions;
        // Most are let go at once: dead entries must be swept, not piled up.
        if (random() % 4 == 0) held.push_back(std::move(definitions));
        break;
      }
      case 1:
      case 2: {
        auto found = model.find(key);
        const TDefinitionsPtr expected = found == model.end() ? nullptr : found->second.lock();
        EXPECT_EQ(FindRemoteDefinitions(directory, AnyCase(table, random)), expected) << "step " << step;
        break;
      }
      default:
        if (!held.empty()) held.erase(held.begin() + static_cast<std::ptrdiff_t>(random() % held.size()));
        break;
    }
    CheckRemoteDefinitionsCacheInvariants();
  }
}

// One directory that keeps definitions of many tables and lets them go: the
// cache ends with a bounded number of entries, not one per table ever seen.
TEST(RemoteDefinitionsCache, EntriesNoCursorHoldsAreSwept) {
  static int directory = 0;
  const std::size_t before = CheckRemoteDefinitionsCacheInvariants();
  TDefinitionsPtr kept = NewDefinitions(3);
  KeepRemoteDefinitions(&directory, "kept", kept);
  for (int i = 0; i < 10000; ++i) {
    KeepRemoteDefinitions(&directory, "table" + std::to_string(i), NewDefinitions(1));
  }
  EXPECT_LE(CheckRemoteDefinitionsCacheInvariants(), before + 2 * 16);
  EXPECT_EQ(FindRemoteDefinitions(&directory, "KEPT"), kept);
  EXPECT_EQ(FindRemoteDefinitions(&directory, "table9999"), nullptr);
}

// Threads keep and find at once, each on a directory of its own (checked
// against its own model) and all on one shared directory (whatever is found
// there is something a thread stored under that name).
TEST(RemoteDefinitionsCacheThreadsTest, ConcurrentKeepsAndFindsStayConsistent) {
  constexpr int kThreads = 8;
  static std::array<int, kThreads + 1> directories{};
  const void* shared = &directories[kThreads];
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<std::uint32_t>(t + 1));
      const void* own = &directories[static_cast<std::size_t>(t)];
      std::map<std::string, TDefinitionsPtr> model;
      std::map<std::string, TDefinitionsPtr> sharedHeld;  // what this thread's cursors would hold
      for (int step = 0; step < 3000; ++step) {
        const std::string table = "t" + std::to_string(random() % 8);
        // Field count 100 + table number marks what the shared name may hold.
        const auto mark = static_cast<std::uint16_t>(100 + (table[1] - '0'));
        switch (random() % 4) {
          case 0: {
            TDefinitionsPtr definitions = NewDefinitions(mark);
            KeepRemoteDefinitions(own, table, definitions);
            model[table] = definitions;
            break;
          }
          case 1: {
            auto found = model.find(table);
            const TDefinitionsPtr expected = found == model.end() ? nullptr : found->second;
            if (FindRemoteDefinitions(own, AnyCase(table, random)) != expected) ++faults;
            break;
          }
          case 2: {
            TDefinitionsPtr definitions = NewDefinitions(mark);
            KeepRemoteDefinitions(shared, table, definitions);
            sharedHeld[table] = std::move(definitions);
            if (random() % 2 == 0) model.erase(table);  // drops the own entry's holder
            break;
          }
          default: {
            const TDefinitionsPtr found = FindRemoteDefinitions(shared, table);
            if (found != nullptr && found->Header.FieldCount != mark) ++faults;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  CheckRemoteDefinitionsCacheInvariants();
}

}  // namespace
}  // namespace korvel
