#include "app/claim_table_lookup.h"

#include <algorithm>
#include <stdexcept>

#include "framework/field_defs.h"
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

namespace {

// How many records a prepared search steps over before it searches by key.
constexpr int kWalkSteps = 8;

bool IsIntegral(const TField& field) {
  switch (field.DataType()) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftLargeint:
    case ftAutoInc:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TClaimTableLookup::CanWalk() const {
  if (!table_.Active()) return false;
  TField* number = table_.FindField("Number");
  return number != nullptr && IsIntegral(*number) && table_.GetIndexField(0) == number;
}

void TClaimTableLookup::Prepare(const std::vector<std::int32_t>& numbers) {
  std::vector<std::int32_t> sorted(numbers);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<TPrepared> prepared(sorted.size());
  bool walk = false;
  try {
    walk = CanWalk();
  } catch (const std::exception&) {
  }
  // The record the table stands on after the last answer, when the walk
  // can go on from it: its Number is below every number still to come or
  // it is the first record above the last one asked.
  bool standing = false;
  std::int64_t standingNumber = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    TPrepared& claim = prepared[i];
    claim.number = sorted[i];
    if (walk && standing && Walk(claim, standingNumber)) continue;
    standing = false;
    try {
      claim.found = Search(claim.number, claim.patientId);
      if (walk && claim.found) {
        standing = true;
        standingNumber = claim.number;
      }
    } catch (const std::exception&) {
      claim.error = std::current_exception();  // that claim's line stays as it is
    }
  }
  prepared_.swap(prepared);
}

bool TClaimTableLookup::Walk(TPrepared& claim, std::int64_t& standingNumber) {
  try {
    TField* numberField = table_.FieldByName("Number");
    std::int64_t at = standingNumber;
    for (int step = 0; step < kWalkSteps && at < claim.number; ++step) {
      table_.Next();
      if (table_.Eof()) return false;
      const std::int64_t next = numberField->AsLargeInt();
      if (next < at) return false;  // a descending order: no step gets closer, search by key
      at = next;
    }
    standingNumber = at;
    if (at < claim.number) return false;
    // The first record at or above the number in ascending order: it holds
    // the claim, or the table has none.
    claim.found = at == claim.number;
    if (claim.found) claim.patientId = table_.FieldByName("Patient ID")->AsString();
    return true;
  } catch (const std::exception&) {
    return false;  // searched by key, where the error belongs to this claim
  }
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
