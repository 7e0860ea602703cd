#pragma once

// The small enumerations of the query model: the kind of a statement, the
// role of a query block, the set operation that joins a block to the one
// before it, and the kind of a join. Each is one byte where it is stored or
// sent; the tables here are the only place that knows the numbers.

#include <cstdint>
#include <string_view>

namespace korvel {

// The kind byte of a statement.
enum class SqlStatementKind : std::uint8_t {
  kNone = 0,
  kSelect = 1,
  kInsert = 2,
  kUpdate = 3,
  kDelete = 4,
  kCreateTable = 5,
  kAlterTable = 6,
  kEmptyTable = 7,
  kOptimizeTable = 8,
  kExportTable = 9,
  kImportTable = 10,
  kVerifyTable = 11,
  kRepairTable = 12,
  kUpgradeTable = 13,
  kDropTable = 14,
  kRenameTable = 15,
  kCreateIndex = 16,
  kDropIndex = 17,
  kStartTransaction = 18,
  kRollback = 19,
  kCommit = 20,
};
inline constexpr std::uint8_t kLastStatementKind = 20;

// "SELECT", "CREATE TABLE", ...; "" for kNone or a number out of range.
std::string_view StatementKindName(SqlStatementKind kind);

// The database right (bit number 0..10) a kind needs; -1 for kinds that need
// none (transactions).
int StatementKindRight(SqlStatementKind kind);

// Where a block stands in its statement.
enum class QueryRole : std::uint8_t {
  kStatement = 0,    // the statement itself
  kInsertSource = 1, // the SELECT of INSERT ... SELECT
  kInSubQuery = 2,   // the SELECT of x [NOT] IN (SELECT ...)
};

// How a block joins the block before it. The forms without ALL (or with
// DISTINCT) take the odd codes.
enum class SetOperation : std::uint8_t {
  kNone = 0,
  kUnion = 1,
  kUnionAll = 2,
  kIntersect = 3,
  kIntersectAll = 4,
  kExcept = 5,
  kExceptAll = 6,
};
std::string_view SetOperationName(SetOperation operation);

// The kind of a join, the one numbering of the model (1..3). Other layers
// that number joins from 0 convert at their edge with the two functions below.
enum class TJoinKind : std::uint8_t {
  kInner = 1,
  kLeft = 2,
  kRight = 3,
};
std::string_view JoinKindName(TJoinKind kind);
// 0 inner, 1 left, 2 right.
std::uint8_t JoinKindToZeroBased(TJoinKind kind);
// The inverse; false for a code above 2 (kind left as it was).
[[nodiscard]] bool JoinKindFromZeroBased(std::uint8_t code, TJoinKind& kind);

// Aggregate kinds of a result column.
enum class TAggregateKind : std::uint8_t {
  kNone = 0,
  kSum = 1,
  kRunSum = 2,
  kMin = 3,
  kMax = 4,
  kAvg = 5,
  kStdDev = 6,
  kCount = 8,
};
std::string_view AggregateKindName(TAggregateKind kind);

}  // namespace korvel
