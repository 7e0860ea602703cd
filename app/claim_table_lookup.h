#pragma once

// The claim lookup of "Fix" over the Claim table component: the table is
// opened (Active) on first use with the index named by its
// IndexFieldNames ("Number"); a claim is found by FindKey on its number and
// taken only when the record's "Number" read as an integer equals it; the
// patient identifier is "Patient ID" read as a string.
//
// Prepare searches the run's claim numbers once each, in ascending order,
// and keeps what each search gave (the identifier, not found, or the error
// it raised); FindPatientId answers a prepared number from that and
// searches any other number at once. A number a few records past the last
// one found is reached by stepping on (Next) rather than by a new search.
// In key order the table reads each run
// of neighbouring records from disk once; in file order, with the engine's
// default caches, nearly every claim would cost its own read.
//
// Invariants (CheckInvariants):
//  1. The prepared numbers are in strictly ascending order.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/claim_fixer.h"
#include "components/tables/korvel_table.h"

namespace korvel {

class TClaimTableLookup final : public TClaimLookup {
 public:
  explicit TClaimTableLookup(TKORVELTable& table) : table_(table) {}

  void Activate() override;
  [[nodiscard]] bool FindPatientId(std::int32_t number, std::string& patientId) override;
  void Prepare(const std::vector<std::int32_t>& numbers) override;

  void CheckInvariants() const;

 private:
  struct TPrepared {
    std::int32_t number = 0;
    bool found = false;
    std::string patientId;
    std::exception_ptr error;
  };
  [[nodiscard]] bool Search(std::int32_t number, std::string& patientId);
  // Whether prepared searches may step from record to record: the table
  // is open on an index whose first field is an integral "Number" (a
  // descending one is found out by the first step).
  [[nodiscard]] bool CanWalk() const;
  // Answers `claim` by stepping on from the record the table stands on
  // (whose Number is `standingNumber`, below the claim's), at most a few
  // records; false when the claim must be searched by key instead (too
  // far, the end, an order that is not ascending, an error). Keeps
  // `standingNumber` up to date.
  [[nodiscard]] bool Walk(TPrepared& claim, std::int64_t& standingNumber);

  TKORVELTable& table_;
  std::vector<TPrepared> prepared_;
};

}  // namespace korvel
