#pragma once

// The joins of a SELECT over several tables: the tree of links that
// positions each joined table on the rows matching the rows above it, the
// condition tested on each combination of rows, and the navigation over
// the combinations. The sources stay at their FROM places in the plan;
// the tree and the join order refer to them by that index.
//
// Building (join_builder.cpp): every table but the last gets an
// unconditioned link to the next one; each JOIN clause adds (or merges
// into) a link from its owner; a LEFT OUTER link that a later inner JOIN
// reads below becomes inner; RIGHT OUTER links are turned round; WHERE
// gives up the column-to-column equalities that can be inner links and
// the conditions over several tables (the join condition); a table left
// with two incoming links is refused or loses the unconditioned one.
// Ordering (join_order.cpp): the table with the fewest visible records
// among the inner targets may become the driver; the tree is re-rooted
// there when the links stay at least as well served. Navigation
// (join_navigation.cpp): an odometer over the links, depth first.
//
// Invariants (CheckInvariants):
//  1. Order holds every source index once; Order[0] is Driver.
//  2. Every source but the driver is the target of exactly one link, and
//     the driver of none; every link's owner and target are sources.
//  3. Following the links from the driver reaches every source, and Order
//     is that walk's preorder (links in list order), numbered in Number.
//  4. A link of kind 0 has no condition; kinds are 0..2 once built (a
//     RIGHT OUTER link only lives while it is being turned round).
//  5. A link's condition reads only its target and tables before the
//     target in Order.
//  6. A link sought by one key is one served by a key range and not a
//     fallback; a record is pending only under a sought link.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expressions/exp_token.h"
#include "expressions/expression_links.h"

namespace korvel {

class TDataCursor;
class TDataQuery;
class TSelectRun;

// Link kinds: the model's join kinds plus 0 for the FROM chain.
inline constexpr std::uint8_t kLinkChain = 0;
inline constexpr std::uint8_t kLinkInner = 1;
inline constexpr std::uint8_t kLinkLeft = 2;
inline constexpr std::uint8_t kLinkRight = 3;

struct TJoinLink {
  std::size_t Owner = 0;
  std::size_t Target = 0;
  std::uint8_t Kind = kLinkChain;
  // Verified over the run's sources; nullptr: unconditioned.
  TExpTokenPtr Condition;
  // The JOIN clause that made the link, by the FROM place of the table it
  // joins (clauses are written in that order); kNoClause for the FROM
  // chain and WHERE. Kept when the link is turned round.
  static constexpr std::size_t kNoClause = static_cast<std::size_t>(-1);
  std::size_t Clause = kNoClause;

  // ---- Execution (set by PrepareJoinLinks once the order is final).
  // The equality of an indexed target column with an expression over the
  // tables above: a key range of that index per owner row.
  bool KeyRange = false;
  std::uint8_t Slot = 0;
  TExpTokenPtr KeyNode;              // target column = constant
  TExpToken* OwnerSide = nullptr;    // inside Condition
  // The rest of the condition, tested on each record read under the link
  // (the target's row condition); nullptr: nothing.
  TExpTokenPtr RowCondition;
  std::uint8_t Level = 0;  // 2 all by the key, 1 partly, 0 by a scan
  // Navigation: a LEFT OUTER link standing on its row of NULLs; a key the
  // index could not give as one range (the whole condition is tested).
  bool NullRow = false;
  bool Fallback = false;
  // The key is the whole key of a unique index and the target has no
  // filter: the owner row's key is sought once (Sought), and the record it
  // found, if any, is the only one under the link (Pending until read).
  bool Sought = false;
  bool Pending = false;
  // The link, or one below its target, reads a table an earlier link of
  // the same owner joins (set by the walker): when it finds nothing, those
  // earlier links move on before the owner's row is given up.
  bool ReadsEarlierLinks = false;
};

class TJoinPlan {
 public:
  // Links by owner, each owner's in list order.
  std::vector<std::vector<std::unique_ptr<TJoinLink>>> Links;
  std::size_t Driver = 0;
  std::vector<std::size_t> Order;
  std::vector<std::uint16_t> Number;  // join order number (1 = driver)
  // Tested on each combination (conditions over several tables that are
  // no link).
  TExpTokenPtr JoinCondition;
  // The source each result column is read from (plain columns).
  std::vector<std::size_t> ColumnSource;
  // Each source's cursor, as column nodes name their table.
  std::vector<const TExpressionOwner*> ColumnOwners;
  // Tables already tried as driver by the ordering.
  std::vector<std::size_t> Tried;

  std::size_t SourceCount() const { return Links.size(); }
  // The link whose target the source is (nullptr for the driver).
  TJoinLink* LinkTo(std::size_t target) const;
  // Join order numbers and Order from a walk of the links from the driver.
  void RenumberSourceTables();
  // True when every link's condition reads only its target and tables
  // before it in Order.
  bool AllJoinConditionsUsable() const;

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;
};

// The sources a tree reads (indexes into the run's sources, by the cursor
// its column nodes are bound to), sorted.
std::vector<std::size_t> TablesOfExpression(const TSelectRun& run, const TExpToken& tree);

// Builds the links of the run's sources from the FROM list, the JOIN
// clauses and the verified WHERE condition, which gives up what it hands
// to the links and to the join condition (nullptr when nothing is left).
// Raises the verifier's and the executor's errors.
std::unique_ptr<TJoinPlan> BuildJoinPlan(TDataQuery& query, TSelectRun& run, TExpTokenPtr& where);

// True when the source is the target of a LEFT OUTER link, or reached
// upward from one through inner links.
bool IsOuterJoinTarget(const TJoinPlan& joins, std::size_t source);

// The join ordering: may move the driver (not with NOJOINOPTIMIZE), and
// writes the "Join Ordering" plan sections.
void OptimizeJoinOrder(TDataQuery& query, TSelectRun& run);
// Makes the source the owner of the link that joins it (its owner first,
// up to the driver), turning the link's comparisons round; a RIGHT OUTER
// link becomes LEFT OUTER. With throughOuter the path up may hold LEFT
// OUTER links: each turned round becomes an inner link (the caller has
// made sure that no row standing on NULLs there could have joined).
// Raises "Internal error: join optimization error" when no link reaches
// the source.
void ReRootJoin(TDataQuery& query, TJoinPlan& joins, std::uint8_t kind, std::size_t source,
                bool throughOuter = false);
// "The driver table is the ..." and one paragraph per link (CR LF pairs
// between them); AddJoinDescription writes it as plan lines.
std::string DescribeJoins(const TSelectRun& run);
void AddJoinDescription(TDataQuery& query, const TSelectRun& run);

// The parts a condition's ANDs join, moved out of it left to right (a
// condition without a top AND is its one part).
void SplitAnd(TExpTokenPtr node, std::vector<TExpTokenPtr>& parts);

// Splits each link's condition into its key part and its row condition,
// rates it, and writes the plan lines of the link conditions.
void PrepareJoinLinks(TDataQuery& query, TSelectRun& run);

// A read bracket on every source for as long as a walk lasts: each row of
// an inner table is then read under the lock taken once, not under a lock
// (and a look at the table's header) of its own. Released in reverse.
class TSourceReadBrackets {
 public:
  explicit TSourceReadBrackets(TSelectRun& run);
  ~TSourceReadBrackets();
  TSourceReadBrackets(const TSourceReadBrackets&) = delete;
  TSourceReadBrackets& operator=(const TSourceReadBrackets&) = delete;

 private:
  std::vector<TDataCursor*> held_;
};

// The combinations of rows, depth first from the driver: every record of
// the driver, and for each, the odometer over its links (the last link
// moves first). A LEFT OUTER link with no matching row stands on a row of
// NULLs: its target's record, and those of every table below it, are
// cleared. The walk holds its sources' read brackets while it lives.
class TJoinWalker {
 public:
  explicit TJoinWalker(TSelectRun& run);
  // The first / next combination; false when there is none.
  bool First();
  bool Next();
  // Driver records read so far.
  std::int32_t DriverRows() const { return driverRows_; }
  // The source stands on a row of NULLs in the current combination (an
  // outer link above it found nothing).
  bool OnNullRow(std::size_t source) const;

 private:
  bool NextMatching(std::size_t source, TJoinLink* link);
  bool FromCurrent(std::size_t source, TJoinLink* link);
  bool StartLinks(std::size_t source, std::size_t from);
  void MarkLinksReadingEarlierOnes();
  bool StartTarget(TJoinLink& link);
  bool NextCombination(std::size_t source, TJoinLink* link);
  void ApplyLink(TJoinLink& link, bool& empty);
  void ClearBelow(std::size_t source);

  TSelectRun& run_;
  TJoinPlan& joins_;
  TSourceReadBrackets brackets_;
  std::int32_t driverRows_ = 0;
  // The bounds of a link's key, made for each owner row (not cleared
  // between rows: the range writes every byte it uses).
  std::vector<std::uint8_t> low_;
  std::vector<std::uint8_t> high_;
};

// A SELECT over several tables, before its rows are made: the filters and
// ranges of the last execution dropped, the links built, WHERE applied
// (filters of single tables, the rest per combination), the join order
// chosen and the links prepared. Returns the condition to test on each
// combination (nullptr: none).
TExpTokenPtr PrepareJoinExecution(TDataQuery& query, TSelectRun& run);

}  // namespace korvel
