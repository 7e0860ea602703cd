/*
 * Rewrites claim lines in a list of text lines and flags reference lines that disagree, in two
 * passes. The first gathers claim numbers for the lookup; the second fixes and checks line by
 * line. Both take their delimiters from the latest ISA line, so the order of the list matters.
 * ClaimNumber leaves its split in elements_, which FixClaimLine then reads, so the two must run
 * back to back on the same unchanged line.
 */
#include "app/claim_fixer.h"

#include <cassert>
#include <exception>

#include "app/segment_file.h"
#include "app/str_to_int.h"
#include "framework/scopes.h"

namespace korvel {
namespace {

constexpr std::string_view kIsaPrefix = "ISA*";
constexpr std::string_view kRefEaPrefix = "REF*EA*";
constexpr std::string_view kClpPrefix = "CLP*";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

void TClaimFixer::Run(TStrings& lines) {
  auto clearState = [this] {
    separator_.clear();
    componentSeparator_.clear();
    terminator_.clear();
    patientId_.clear();
  };
  clearState();
  mismatch_ = false;
  if (lines.Count() == 0) return;
  lookup_.Activate();

  TUpdateScope<TStrings> update(&lines);
  const int count = lines.Count();
  std::string line;
  // The claim numbers first, read as the run below reads them, so that the
  // lookup can search them together: a table searched in key order reads
  // each run of neighbouring records once, where claims in file order would
  // each read their own.
  std::vector<std::int32_t> numbers;
  std::int32_t number = 0;
  for (int index = 0; index < count; ++index) {
    lines.GetInto(index, line);
    if (StartsWith(line, kIsaPrefix)) TakeDelimiters(line);
    if (StartsWith(line, kClpPrefix) && ClaimNumber(line, number)) numbers.push_back(number);
  }
  lookup_.Prepare(numbers);
  numbers = {};
  // The second pass must start without delimiters as the first did; otherwise a CLP line ahead of
  // the first ISA would be split with the last ISA's separator.
  clearState();

  std::string fixed;
  for (int index = 0; index < count; ++index) {
    lines.GetInto(index, line);
    if (StartsWith(line, kIsaPrefix)) TakeDelimiters(line);
    // With P1001 current, REF*EA*P1001~ gives position 7, the prefix length, and passes; an absent
    // identifier gives npos and counts as a mismatch.
    if (!patientId_.empty() && StartsWith(line, kRefEaPrefix) && line.find(patientId_) != kRefEaPrefix.size()) {
      mismatch_ = true;
    }
    if (StartsWith(line, kClpPrefix) && ClaimNumber(line, number) && FixClaimLine(number, fixed)) {
      lines.Put(index, fixed);
    }
  }
}

void TClaimFixer::TakeDelimiters(const std::string& line) {
  separator_ = line.substr(3, 1);
  componentSeparator_ = line.size() >= kIsaSegmentLength - 1 ? line.substr(kIsaSegmentLength - 2, 1) : "";
  terminator_ = line.size() >= kIsaSegmentLength ? line.substr(kIsaSegmentLength - 1, 1) : "";
}

bool TClaimFixer::ClaimNumber(const std::string& line, std::int32_t& number) {
  SplitSegmentElements(line, separator_, terminator_, elements_);
  return elements_.size() >= 2 && TryStrToInt(elements_[1], number);
}

bool TClaimFixer::FixClaimLine(std::int32_t number, std::string& fixed) {
  // Kept apart from patientId_, so a failed lookup or an unusable identifier leaves the last fixed
  // claim's identifier in force for later REF checks.
  std::string& patientId = foundPatientId_;
  try {
    if (!lookup_.FindPatientId(number, patientId)) return false;
  } catch (const std::exception&) {
    return false;  // an engine error during the search leaves the line alone
  }
  if (!UsablePatientId(patientId)) return false;
  patientId_ = patientId;
  fixed = elements_[0];
  fixed += '*';
  fixed += patientId;
  // Starts at 2 because the identifier has replaced element 1: CLP*1001*1*150~ becomes
  // CLP*P1001*1*150~.
  for (std::size_t i = 2; i < elements_.size(); ++i) {
    fixed += '*';
    fixed += elements_[i];
  }
  fixed += '~';
  return true;
}

bool TClaimFixer::UsablePatientId(std::string_view patientId) const {
  if (patientId.empty() || patientId.find_first_of("*~\r\n") != std::string_view::npos) return false;
  // An unset delimiter is skipped because a search for an empty string succeeds at position 0,
  // which would reject every identifier.
  for (const std::string* delimiter : {&separator_, &componentSeparator_, &terminator_}) {
    if (!delimiter->empty() && patientId.find(*delimiter) != std::string_view::npos) return false;
  }
  return true;
}

void TClaimFixer::CheckInvariants() const {
  assert(separator_.size() <= 1 && componentSeparator_.size() <= 1 && terminator_.size() <= 1);
  assert(patientId_.find_first_of("*~\r\n") == std::string::npos);
}

}  // namespace korvel
