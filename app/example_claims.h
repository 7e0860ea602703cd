#pragma once

// An example claim database and 835 file: what scripts/run.sh gives a new
// user to try the utility on, and what the end-to-end tests drive the
// window with. The table "Claim" holds an integer "Number" (its primary
// index) and a 20-character string "Patient ID".

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

struct TExampleClaim {
  std::int32_t number = 0;
  std::string patientId;
};

// The claims of the example database.
std::vector<TExampleClaim> ExampleClaims();

// Creates the table "Claim" in the existing folder `directory` (replacing
// one that is there) holding `claims`. Needs the component layer started.
void CreateClaimTable(const std::string& directory, const std::vector<TExampleClaim>& claims);

// An 835 interchange on one line, "~" ending each segment: claims that the
// example table holds, one it does not, one whose number is not numeric,
// and a REF*EA* segment that disagrees with its claim's patient.
std::string Example835Text();

}  // namespace korvel
