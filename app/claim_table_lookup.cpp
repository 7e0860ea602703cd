#include "app/claim_table_lookup.h"

#include <vector>

#include "framework/fields.h"
#include "framework/variant.h"

namespace korvel {

void TClaimTableLookup::Activate() { table_.SetActive(true); }

bool TClaimTableLookup::FindPatientId(std::int32_t number, std::string& patientId) {
  if (!table_.FindKey({TVariant(number)})) return false;
  if (table_.FieldByName("Number")->AsInteger() != number) return false;
  patientId = table_.FieldByName("Patient ID")->AsString();
  return true;
}

}  // namespace korvel
