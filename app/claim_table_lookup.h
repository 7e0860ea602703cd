#pragma once

// The claim lookup of "Fix" over the Claim table component: the table is
// opened (Active) on first use with the index named by its
// IndexFieldNames ("Number"); a claim is found by FindKey on its number and
// taken only when the record's "Number" read as an integer equals it; the
// patient identifier is "Patient ID" read as a string.

#include <cstdint>
#include <string>

#include "app/claim_fixer.h"
#include "components/tables/korvel_table.h"

namespace korvel {

class TClaimTableLookup final : public TClaimLookup {
 public:
  explicit TClaimTableLookup(TKORVELTable& table) : table_(table) {}

  void Activate() override;
  [[nodiscard]] bool FindPatientId(std::int32_t number, std::string& patientId) override;

 private:
  TKORVELTable& table_;
};

}  // namespace korvel
