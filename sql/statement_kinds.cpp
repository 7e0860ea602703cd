// Names and rights of the statement kinds, names of set operations, joins
// and aggregates.

#include "sql/statement_kinds.h"

#include <array>

namespace korvel {

namespace {

// Gives names, rights and zero-based codes for the one-byte enumerations of the query model. A
// statement kind is used directly as the row number of kKinds, so the rows must stay in the order
// of the enumeration, with the empty row for kNone first. The other enumerations go through
// switches or plain arithmetic. Nothing here raises: a number out of range gives an empty name,
// "?", -1 or false.
struct TKindEntry {
  std::string_view Name;
  int Right;
};

// Rights: 0 read, 1 insert, 2 update, 3 delete, 4 create, 5 alter, 6 drop,
// 7 rename, 8 maintain.
constexpr std::array<TKindEntry, kLastStatementKind + 1> kKinds = {{
    {"", -1},
    {"SELECT", 0},
    {"INSERT", 1},
    {"UPDATE", 2},
    {"DELETE", 3},
    {"CREATE TABLE", 4},
    {"ALTER TABLE", 5},
    {"EMPTY TABLE", 3},
    {"OPTIMIZE TABLE", 8},
    {"EXPORT TABLE", 0},
    {"IMPORT TABLE", 1},
    {"VERIFY TABLE", 8},
    {"REPAIR TABLE", 8},
    {"UPGRADE TABLE", 8},
    {"DROP TABLE", 6},
    {"RENAME TABLE", 7},
    {"CREATE INDEX", 4},
    {"DROP INDEX", 6},
    {"START TRANSACTION", -1},
    {"ROLLBACK", -1},
    {"COMMIT", -1},
}};

}  // namespace

// The kind is unsigned, so one upper test bounds the index: 20 gives "COMMIT", 21 gives "".
std::string_view StatementKindName(SqlStatementKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKinds.size() ? kKinds[index].Name : std::string_view{};
}

int StatementKindRight(SqlStatementKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // -1 comes back both for kinds that need no right and for numbers out of range.
  return index < kKinds.size() ? kKinds[index].Right : -1;
}

std::string_view SetOperationName(SetOperation operation) {
  switch (operation) {
    case SetOperation::kNone: return "";
    case SetOperation::kUnion: return "UNION";
    case SetOperation::kUnionAll: return "UNION ALL";
    case SetOperation::kIntersect: return "INTERSECT";
    case SetOperation::kIntersectAll: return "INTERSECT ALL";
    case SetOperation::kExcept: return "EXCEPT";
    case SetOperation::kExceptAll: return "EXCEPT ALL";
  }
  // Reached only by a number that is no enumerator, such as a stored byte cast to the type.
  return "?";
}

std::string_view JoinKindName(TJoinKind kind) {
  switch (kind) {
    case TJoinKind::kInner: return "INNER";
    case TJoinKind::kLeft: return "LEFT";
    case TJoinKind::kRight: return "RIGHT";
  }
  return "?";
}

std::uint8_t JoinKindToZeroBased(TJoinKind kind) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) - 1);
}

bool JoinKindFromZeroBased(std::uint8_t code, TJoinKind& kind) {
  // Tested before the cast, so kind can only receive 1 to 3; code 2 becomes kRight.
  if (code > 2) return false;
  kind = static_cast<TJoinKind>(code + 1);
  return true;
}

std::string_view AggregateKindName(TAggregateKind kind) {
  switch (kind) {
    case TAggregateKind::kNone: return "";
    case TAggregateKind::kSum: return "SUM";
    case TAggregateKind::kRunSum: return "RUNSUM";
    case TAggregateKind::kMin: return "MIN";
    case TAggregateKind::kMax: return "MAX";
    case TAggregateKind::kAvg: return "AVG";
    case TAggregateKind::kStdDev: return "STDDEV";
    case TAggregateKind::kCount: return "COUNT";
  }
  // 7 has no enumerator and ends here too.
  return "?";
}

}  // namespace korvel
