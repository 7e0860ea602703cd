#include "app/claim_table_lookup.h"

#include <algorithm>
#include <stdexcept>

#include "framework/fields.h"
#include "framework/variant.h"

namespace korvel {

void TClaimTableLookup::Activate() { table_.SetActive(true); }

bool TClaimTableLookup::Search(std::int32_t number, std::string& patientId) {
  if (!table_.FindKey({TVariant(number)})) return false;
  if (table_.FieldByName("Number")->AsInteger() != number) return false;
  patientId = table_.FieldByName("Patient ID")->AsString();
  return true;
}

void TClaimTableLookup::Prepare(const std::vector<std::int32_t>& numbers) {
  std::vector<std::int32_t> sorted(numbers);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<TPrepared> prepared(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    TPrepared& claim = prepared[i];
    claim.number = sorted[i];
    try {
      claim.found = Search(claim.number, claim.patientId);
    } catch (const std::exception&) {
      claim.error = std::current_exception();  // that claim's line stays as it is
    }
  }
  prepared_.swap(prepared);
}

bool TClaimTableLookup::FindPatientId(std::int32_t number, std::string& patientId) {
  const auto it = std::lower_bound(prepared_.begin(), prepared_.end(), number,
                                   [](const TPrepared& claim, std::int32_t n) { return claim.number < n; });
  if (it == prepared_.end() || it->number != number) return Search(number, patientId);
  if (it->error) std::rethrow_exception(it->error);
  if (!it->found) return false;
  patientId = it->patientId;
  return true;
}

void TClaimTableLookup::CheckInvariants() const {
  for (std::size_t i = 1; i < prepared_.size(); ++i) {
    if (prepared_[i - 1].number >= prepared_[i].number) throw std::logic_error("prepared claims out of order");
  }
}

}  // namespace korvel
