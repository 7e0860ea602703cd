/*
 * Checks a filled statement before it is used and throws at the first rule it breaks, going from
 * the kind to the columns, the indexes and the transaction tables.
 */
#include "sql/ddl_statement.h"

#include <stdexcept>

namespace korvel {

void TDdlStatement::CheckInvariants() const {
  const auto kind = static_cast<std::uint8_t>(Kind);
  if (kind < kFirstDdlKind || kind > kLastDdlKind) {
    throw std::logic_error("statement kind " + std::to_string(kind) + " is no structure kind");
  }
  for (const TDdlColumn& column : Columns) {
    // Each flag counts as 0 or 1, so add and drop together give 2 and throw; a plain CREATE TABLE
    // column gives 0 and passes.
    if (int{column.IsAdd} + int{column.IsRedefine} + int{column.IsDrop} > 1) {
      throw std::logic_error("column " + column.FieldName + " is more than one alter item");
    }
  }
  auto checkIndex = [](const TDdlIndex& index) {
    if (int{index.IsAdd} + int{index.IsRedefine} + int{index.IsDrop} > 1) {
      throw std::logic_error("index " + index.IndexName + " is more than one alter item");
    }
    if (index.Fields.empty() && !index.IsDrop) {
      throw std::logic_error("index " + index.IndexName + " names no field");
    }
  };
  for (const TDdlIndex& index : Indexes) checkIndex(index);
  if (!TransactionTables.empty() && Kind != SqlStatementKind::kStartTransaction) {
    throw std::logic_error("transaction tables outside START TRANSACTION");
  }
}

}  // namespace korvel
