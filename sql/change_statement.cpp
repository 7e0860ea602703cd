// The data-change part of a query block and its invariants.

#include "sql/change_statement.h"

#include <stdexcept>
#include <string>

#include "sql/data_query.h"

namespace korvel {

namespace {

// Checks that a data-change part belongs to its block and fits its statement kind, throwing at the
// first break with the number of the invariant from the header.
[[noreturn]] void BrokenChange(int number, const std::string& what) {
  throw std::logic_error("change statement invariant " + std::to_string(number) + " broken: " + what);
}

}  // namespace

void TChangeStatement::CheckInvariants(const TDataQuery& block) const {
  for (const auto& field : Fields) {
    if (field->Query != &block) BrokenChange(1, "target column of another block");
  }
  for (const auto& value : Values) {
    if (value->Query != &block) BrokenChange(1, "value of another block");
  }
  // Only UPDATE pairs the two lists one to one; for INSERT their lengths are not compared here.
  if (block.kind == SqlStatementKind::kUpdate && Fields.size() != Values.size()) {
    BrokenChange(2, "an assignment without its value");
  }
  if (block.kind == SqlStatementKind::kDelete && (!Fields.empty() || !Values.empty())) {
    BrokenChange(2, "a DELETE with columns");
  }
  if (Plan) {
    // The kind is compared first, so a plan made for another statement is reported as such before
    // its own rules are tested.
    if (Plan->Kind != block.kind) BrokenChange(3, "a plan of another kind");
    Plan->CheckInvariants();
  }
  if (Run) Run->CheckInvariants();
}

}  // namespace korvel
