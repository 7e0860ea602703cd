// The plan of SELECTs over several tables: the join ordering sections
// (the driver, the links, the choice of a smaller driver and when it is
// kept or undone), the link conditions with their level and cost, and the
// rows each statement still gives.

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "sql/plan_lines.h"
#include "sql/tests/select_test_support.h"

namespace korvel::testing {
namespace {

// Loads four small tables and turns one statement's run into a filtered plan and a row count. The
// golden test feeds each SQL text through JoinLines and compares both. Every expected plan opens
// with the row counts of its tables, so the sizes loaded here are part of what is compared.
class JoinPlanTest : public SelectFixture {
 protected:
  // Row counts, key ranges and the one secondary index together decide the expected plans. Adding
  // an index on Big.MidId or Mid.SideId, for instance, would give the links now expected as
  // UN-OPTIMIZED an index to use, and changing a row count alters the "has N rows" lines.
  JoinPlanTest() {
    // Big: 200 rows; Small: 10; Mid: 40 (its join column unindexed);
    // Side: 25.
    std::vector<TRow> big;
    // The ids run from 1, but both remainders start at 0, which is why the tables joined to Big
    // number their rows from 0. Each SmallId from 0 to 9 occurs 20 times and each MidId from 0 to
    // 39 occurs 5 times, so either join gives all 200 rows again.
    for (int id = 1; id <= 200; ++id) {
      // The values stand in the order Id, SmallId, MidId. Row 43 becomes 43, 3, 3 and row 200
      // becomes 200, 0, 0.
      big.push_back({std::to_string(id), std::to_string(id % 10), std::to_string(id % 40)});
    }
    // The column text leaves out Id although every row begins with one. The statements still name
    // Big.Id, and the plans reach an Id through the primary index. Only SmallId gets a secondary
    // index, so a link into Big by SmallId can be a key range while one by MidId cannot.
    MakeTable("Big", "SmallId INTEGER, MidId INTEGER", big);
    (void)Run("CREATE INDEX BySmall ON Big (SmallId)");
    // Ten rows against the 200 of Big make this the table the optimizer prefers as driver once
    // BySmall can serve the link back into Big.
    std::vector<TRow> small;
    // Ids 0 to 9 match every Big.SmallId exactly, so the inner and the outer joins of the two
    // tables both give 200 rows. Starting at 1 would leave the 20 Big rows with SmallId 0 without
    // a partner. Names follow the id, so Name = 's3' picks the one row with Id 3 and through it 20
    // rows of Big.
    for (int id = 0; id < 10; ++id) small.push_back({std::to_string(id), "s" + std::to_string(id)});
    MakeTable("Small", "Name VARCHAR(10)", small);
    // The middle table of the three-table chains: Big reaches it by MidId, and it reaches Side by
    // SideId.
    std::vector<TRow> mid;
    // Ids 0 to 39 cover every Big.MidId. SideId takes just the values 0 to 4, all of them ids of
    // Side, so the chain from Big through Mid to Side neither loses nor multiplies rows and stays
    // at 200.
    for (int id = 0; id < 40; ++id) mid.push_back({std::to_string(id), std::to_string(id % 5)});
    // SideId has no index. Going from Mid to Side uses the primary index of Side, but going from
    // Side to Mid is expected as UN-OPTIMIZED, and the two chain cases with opposite declared
    // orders show both.
    MakeTable("Mid", "SideId INTEGER", mid);
    std::vector<TRow> side;
    // Kind cycles through 0, 1 and 2, giving 9, 8 and 8 rows. Joined on Kind, the first five rows
    // (kinds 0, 1, 2, 0, 1) each meet 20 rows of Big, which makes the 100 rows expected for
    // Side.Id < 5.
    for (int id = 0; id < 25; ++id) side.push_back({std::to_string(id), std::to_string(id % 3)});
    MakeTable("Side", "Kind INTEGER", side);
  }

  // The plan from "Tables Involved" up to the statement's foot, without
  // empty lines and dashes.
  std::vector<std::string> JoinLines(const std::string& sql, std::size_t& rows) {
    // The statement has to outlive the loop over its plan below. The lines are copied into the
    // returned vector, so they do not depend on it afterwards.
    auto statement = Prepared(sql);
    // The plan and the result are both read after this call, and from the same execution, so the
    // row count and the plan lines belong together. The empty list means no parameters.
    statement->ExecuteStatement({}, true);
    // The count goes back through the caller's variable because the return value carries the plan
    // lines.
    rows = ReadResult(*statement).Rows.size();
    std::vector<std::string> lines;
    // Stays false until the heading is met, so nothing printed before it is kept. If the heading
    // never came, the list would stay empty and the comparison would fail, as every case expects
    // lines.
    bool in = false;
    for (const std::string& line : statement->Plan()) {
      // The flag is set before the push below, so the heading itself is kept and is the first line
      // of every expected plan.
      if (line == "Tables Involved") in = true;
      // A row of equals signs ends the section only once it has begun. Tested without the flag,
      // such a row above the heading would stop the loop before any line was kept.
      if (in && line.rfind("=====", 0) == 0) break;
      // Only lines made wholly of dashes are dropped as rulers. A line that merely contains
      // dashes, such as "is UN-OPTIMIZED", has another character and stays.
      if (in && !line.empty() && line.find_first_not_of('-') != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

// Expected in every case but the one with NOJOINOPTIMIZE, directly after the declared order and
// before the outcome, which is either kOptimal or an "Optimized Join Ordering" section.
const std::string kAttempt = "Optimizer will attempt to re-order the joins to a more optimal order";
// Follows kAttempt wherever that is expected. The two literals form one string without a break;
// the test wraps it before comparing, so the split in the source has no bearing on where the plan
// breaks the line.
const std::string kUseClause =
    "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave "
    "the joins in their declared order";
// Expected where the declared driver is kept: in the outer joins, in the cartesian joins, where
// the smaller table already drives, and where a smaller driver would lose an index. Big JOIN Mid
// is of the last kind, since starting from Mid would need an index on Big.MidId.
const std::string kOptimal = "The joins are already in optimal order and cannot be optimized any further";
// Takes the place of both kAttempt and kUseClause when the statement ends in NOJOINOPTIMIZE. No
// outcome line follows it; the plan goes straight on to the link conditions, with Big still
// driving Small through the primary index of Small.
const std::string kNotAttempted =
    "The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE "
    "clause";

// One statement with everything that is checked about it. The fields are filled by position in
// PlanCases, so their order here must match the braces there.
struct TPlanCase {
  std::string Sql;
  // The rows of the whole result, independent of the join order chosen. It guards against a
  // reordering that prints a good plan but gives other rows.
  std::size_t Rows;
  // The complete filtered section in order, not a selection of it: an extra, missing or moved line
  // fails the case. The texts are written unwrapped, however long they are.
  std::vector<std::string> Lines;
};

// Declared ahead so that the test can stand before the long table. Declaration and definition are
// both in the unnamed namespace and must stay there together.
std::vector<TPlanCase> PlanCases();

TEST_F(JoinPlanTest, GoldenPlansOfJoins) {
  // Only the presence of the variable counts, so even an empty value switches to printing. In that
  // mode no case is compared, and a passing run says nothing about the plans.
  const bool print = std::getenv("KORVEL_PRINT_PLANS") != nullptr;
  // The vector is a temporary, but the loop keeps it alive until it ends, so the reference to each
  // case stays valid.
  for (const TPlanCase& c : PlanCases()) {
    std::size_t rows = 0;
    const std::vector<std::string> lines = JoinLines(c.Sql, rows);
    if (print) {
      std::cout << "SQL " << c.Sql << " ROWS " << rows << "\n";
      // Taken by value because the loop inside rewrites the text, while the list itself is const.
      for (std::string line : lines) {
        // A wrapped plan entry is one string with line breaks inside. Each break becomes a bar, so
        // an entry prints on one line. The search can start from the front each time because every
        // replacement removes one break and adds none.
        for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n")) {
          line.replace(at, 2, "|");
        }
        // Printed in quotes to resemble the entries of PlanCases. An entry with a bar in it cannot
        // be taken over as it is, since the expected texts hold no wrapping.
        std::cout << "  \"" << line << "\"\n";
      }
      // Leaves the case before the comparisons, so that all plans get printed even when they
      // differ from the expected ones.
      continue;
    }
    // A mismatch does not stop the loop, so one run reports every statement that differs, and the
    // SQL text names the case.
    EXPECT_EQ(rows, c.Rows) << c.Sql;
    // Each text is wrapped into a single string and not split into several entries, so both lists
    // keep one element per plan line and can be compared element by element.
    std::vector<std::string> expected;
    // Long lines come wrapped at 80 characters.
    for (const std::string& line : c.Lines) expected.push_back(WrapPlanText(line));
    EXPECT_EQ(lines, expected) << c.Sql;
  }
}

// The cases cover a driver swap and its absence, all three join kinds, three-table chains,
// cartesian joins and WHERE conditions. A RIGHT JOIN is expected as a LEFT OUTER JOIN with the
// sides exchanged. A condition that is no plain column link, such as Small.Id + 1 = Side.Id,
// leaves a cartesian join and is applied to each candidate row. When a swap turns a link round,
// its other comparisons turn too: Small.Name <> 's1' becomes 's1' <> Small.Name.
std::vector<TPlanCase> PlanCases() {
  // The less obvious counts follow from the loaded rows. Small.Id = Side.Kind OR Side.Id = 1 gives
  // 25 pairs by Kind plus 10 for Side row 1, less the pair counted twice: 34. Big.Id < 50 leaves
  // 49 rows, of which 1, 11, 21, 31 and 41 point to 's1': 44. MidId = 3 holds for 3, 43, 83, 123
  // and 163: 5. In the costs, 343 bytes for 49 rows and 35 for 5 are both 7 apiece, while the
  // unindexed name test costs 480 for 10 rows, or 48 apiece.
  return {
      {"SELECT * FROM Big JOIN Small ON Small.Id = Big.SmallId",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big JOIN Small ON Small.Id = Big.SmallId NOJOINOPTIMIZE",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        kNotAttempted,
        "The expression:",
        "Big.SmallId = Small.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Small table (Small) for each candidate row"}},
      {"SELECT * FROM Small JOIN Big ON Big.SmallId = Small.Id",
       200,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big, Small WHERE Big.SmallId = Small.Id",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big, Small WHERE Big.SmallId = Small.Id AND Small.Name = 's3'",
       20,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        // No index serves it: the second pass, after the join order.
        "The expression:",
        "Small.Name = 's3'",
        "is UN-OPTIMIZED, covers 10 rows or index keys, costs 480 bytes, and will be applied to the Small table (Small) before any joins",
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big JOIN Small ON Small.Id = Big.SmallId JOINOPTIMIZECOSTS",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED and is estimated to cost 12 bytes per candidate row",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big LEFT JOIN Small ON Small.Id = Big.SmallId",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the LEFT OUTER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Big.SmallId = Small.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Small table (Small) for each candidate row"}},
      {"SELECT * FROM Small LEFT JOIN Big ON Big.SmallId = Small.Id",
       200,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the LEFT OUTER JOIN expression:",
        "Small.Id = Big.SmallId",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Small RIGHT JOIN Big ON Big.SmallId = Small.Id",
       200,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the LEFT OUTER JOIN expression:",
        "Big.SmallId = Small.Id",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Big.SmallId = Small.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Small table (Small) for each candidate row"}},
      {"SELECT * FROM Big JOIN Mid ON Mid.Id = Big.MidId",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Mid (Mid) table opened shared, has 40 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Mid table (Mid) with the INNER JOIN expression:",
        "Big.MidId = Mid.Id",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Big.MidId = Mid.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Mid table (Mid) for each candidate row"}},
      {"SELECT * FROM Mid JOIN Big ON Big.MidId = Mid.Id",
       200,
       {
        "Tables Involved",
        "Mid (Mid) table opened shared, has 40 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Mid table (Mid)",
        "The Mid table (Mid) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Mid.Id = Big.MidId",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Mid.Id = Big.MidId",
        "is UN-OPTIMIZED"}},
      {"SELECT * FROM Big JOIN Mid ON Mid.Id = Big.MidId JOIN Side ON Side.Id = Mid.SideId",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Mid (Mid) table opened shared, has 40 rows",
        "Side (Side) table opened shared, has 25 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Mid table (Mid) with the INNER JOIN expression:",
        "Big.MidId = Mid.Id",
        "The Mid table (Mid) is joined to the Side table (Side) with the INNER JOIN expression:",
        "Mid.SideId = Side.Id",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Big.MidId = Mid.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Mid table (Mid) for each candidate row",
        "The expression:",
        "Mid.SideId = Side.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Side table (Side) for each candidate row"}},
      {"SELECT * FROM Side JOIN Mid ON Mid.SideId = Side.Id JOIN Big ON Big.MidId = Mid.Id",
       200,
       {
        "Tables Involved",
        "Side (Side) table opened shared, has 25 rows",
        "Mid (Mid) table opened shared, has 40 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Side table (Side)",
        "The Side table (Side) is joined to the Mid table (Mid) with the INNER JOIN expression:",
        "Side.Id = Mid.SideId",
        "The Mid table (Mid) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Mid.Id = Big.MidId",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Side.Id = Mid.SideId",
        "is UN-OPTIMIZED",
        "The expression:",
        "Mid.Id = Big.MidId",
        "is UN-OPTIMIZED"}},
      {"SELECT * FROM Big JOIN Small ON Small.Id = Big.SmallId JOIN Mid ON Mid.Id = Big.MidId",
       200,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Mid (Mid) table opened shared, has 40 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id",
        "The Big table (Big) is joined to the Mid table (Mid) with the INNER JOIN expression:",
        "Big.MidId = Mid.Id",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId",
        "The Big table (Big) is joined to the Mid table (Mid) with the INNER JOIN expression:",
        "Big.MidId = Mid.Id",
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row",
        "The expression:",
        "Big.MidId = Mid.Id",
        "is OPTIMIZED",
        "as a key range of the primary index of the Mid table (Mid) for each candidate row"}},
      {"SELECT * FROM Big, Small",
       2000,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with a CARTESIAN JOIN",
        kAttempt,
        kUseClause,
        kOptimal}},
      {"SELECT * FROM Small, Side WHERE Small.Id + 1 = Side.Id",
       10,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Side (Side) table opened shared, has 25 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "Scan Expression Execution",
        "The expression:",
        "Small.Id + 1 = Side.Id",
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is generated",
        "Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Side table (Side) with a CARTESIAN JOIN",
        kAttempt,
        kUseClause,
        kOptimal}},
      {"SELECT * FROM Small, Side WHERE Small.Id = Side.Kind OR Side.Id = 1",
       34,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Side (Side) table opened shared, has 25 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "Scan Expression Execution",
        "The expression:",
        "Small.Id = Side.Kind OR Side.Id = 1",
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is generated",
        "Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Side table (Side) with a CARTESIAN JOIN",
        kAttempt,
        kUseClause,
        kOptimal}},
      {"SELECT * FROM Big JOIN Small ON Small.Id = Big.SmallId AND Small.Name <> 's1' WHERE Big.Id < 50",
       44,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Small (Small) table opened shared, has 10 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "The expression:",
        "Big.Id < 50",
        "is OPTIMIZED, covers 49 rows or index keys, costs 343 bytes, and will be applied to the Big table (Big) before any joins",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Small table (Small) with the INNER JOIN expression:",
        "Big.SmallId = Small.Id AND Small.Name <> 's1'",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Small.Id = Big.SmallId AND 's1' <> Small.Name",
        "The expression:",
        "Small.Id = Big.SmallId AND 's1' <> Small.Name",
        "is PARTIALLY-OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Big JOIN Side ON Side.Kind = Big.SmallId WHERE Side.Id < 5",
       100,
       {
        "Tables Involved",
        "Big (Big) table opened shared, has 200 rows",
        "Side (Side) table opened shared, has 25 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "The expression:",
        "Side.Id < 5",
        "is OPTIMIZED, covers 5 rows or index keys, costs 35 bytes, and will be applied to the Side table (Side) before any joins",
        "Join Ordering",
        "The driver table is the Big table (Big)",
        "The Big table (Big) is joined to the Side table (Side) with the INNER JOIN expression:",
        "Big.SmallId = Side.Kind",
        kAttempt,
        kUseClause,
        "Optimized Join Ordering",
        "The driver table is the Side table (Side)",
        "The Side table (Side) is joined to the Big table (Big) with the INNER JOIN expression:",
        "Side.Kind = Big.SmallId",
        "The expression:",
        "Side.Kind = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
      {"SELECT * FROM Small LEFT JOIN Big ON Big.SmallId = Small.Id WHERE Big.MidId = 3",
       5,
       {
        "Tables Involved",
        "Small (Small) table opened shared, has 10 rows",
        "Big (Big) table opened shared, has 200 rows",
        "Result Set Generation",
        "Result set will be canned",
        "Result set will consist of one or more rows",
        "WHERE Clause Execution",
        "The expression:",
        "Big.MidId = 3",
        "will be applied to each candidate row in the result set as the result set is generated due to the Big table (Big) being the target of an OUTER join",
        "Join Ordering",
        "The driver table is the Small table (Small)",
        "The Small table (Small) is joined to the Big table (Big) with the LEFT OUTER JOIN expression:",
        "Small.Id = Big.SmallId",
        kAttempt,
        kUseClause,
        kOptimal,
        "The expression:",
        "Small.Id = Big.SmallId",
        "is OPTIMIZED",
        "as a key range of the secondary index BySmall of the Big table (Big) for each candidate row"}},
  };
}

}  // namespace
}  // namespace korvel::testing
