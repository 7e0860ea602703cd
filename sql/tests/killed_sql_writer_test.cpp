// A real writer committing SQL transactions (START TRANSACTION, prepared
// INSERT, UPDATE and DELETE with a memo parameter, COMMIT) with forced
// flushing, killed with SIGKILL at random moments: after each kill the
// table opens without a repair and shows exactly the rows of the last
// commit it published, in natural order and in every index.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "cursor/writes/tests/kill_table.h"
#include "sql/tests/kill_sql_writer.h"
#include "testing/kill_loop.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

TEST(KilledSqlWriter, CommitsUntilKilled) {
  const auto environment = testing::KillWriterEnvironment();
  if (!environment) GTEST_SKIP() << "runs as the killed writer only";
  testing::TKillSession writer(environment->Folder);
  writer.engine.LoadLocales();
  testing::CommitSqlUntilKilled(*writer.directory, testing::kTable, *environment);
}

TEST(KilledSqlWriter, EveryKillLeavesExactlyAPublishedCommit) {
  testing::TempDir dir;
  testing::CreateKillTable(dir.path());
  testing::TKillLoopOptions options;
  options.Folder = dir.path();
  options.WriterFilter = "KilledSqlWriter.CommitsUntilKilled";
  options.DefaultRounds = 5;
  options.MostMillis = 60;
  options.Seed = 650;
  options.Check = [&](int, std::int32_t reported, std::int32_t& shown) {
    return testing::CheckKillTable(dir.path(), reported, shown);
  };
  const testing::TKillLoopResult result = testing::RunKillLoop(options);
  std::cout << "[ kill loop ] SQL transactions: " << result.Kills << " kills, "
            << result.OpenedClean << " tables opened without repair, " << result.Lost
            << " reported commits lost, " << result.Known << " commits known\n";
  for (const std::string& fault : result.Faults) ADD_FAILURE() << fault;
  EXPECT_EQ(result.OpenedClean, result.Kills);
  EXPECT_EQ(result.Lost, 0);
  EXPECT_GT(result.Known, 0);
}

}  // namespace
}  // namespace korvel
