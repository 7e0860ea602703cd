// A real writer committing SQL transactions (START TRANSACTION, prepared
// INSERT, UPDATE and DELETE with a memo parameter, COMMIT) with forced
// flushing, killed with SIGKILL at random moments: after each kill the
// table opens without a repair and shows exactly the rows of the last
// commit it published, in natural order and in every index.

#include <gtest/gtest.h>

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
  testing::ExpectEveryKillSound(
      testing::OneTableKillLoop(dir.path(), "KilledSqlWriter.CommitsUntilKilled", 5, 650),
      "SQL transactions");
}

}  // namespace
}  // namespace korvel
