#pragma once

// The per-line rules of "Fix": every claim payment segment ("CLP*") gets
// the patient identifier that the claim table holds for its claim number
// in place of the claim identifier, and every later "REF*EA*" segment is
// checked against the identifier of the last fixed claim. The rules work
// on a list of lines and a lookup of claims, so they run without a window:
// the main window hands in its text area's lines and the Claim table.
//
// Before the lines are worked, the claim numbers of all CLP lines (read
// as rule 3 reads them) go to the lookup's Prepare. Then per line, in
// order:
//  1. "ISA*" sets the element separator (4th character), the component
//     separator (105th) and the segment terminator (106th; a shorter ISA
//     line was ended by its terminator, so lines then carry none).
//  2. "REF*EA*", once a claim has been fixed: the first occurrence of the
//     current patient identifier must begin directly after "REF*EA*", else
//     the run has a mismatch.
//  3. "CLP*": split into elements; element 1 read as a decimal integer and
//     looked up; when found with a usable patient identifier, element 1
//     becomes that identifier and the line is rebuilt with "*" between the
//     elements and "~" after the last. Anything that fails leaves the line
//     as it is. A patient identifier that is empty or holds "*", "~", CR,
//     LF or one of the ISA delimiters would blank or corrupt the segment:
//     such a claim counts as not found.
//
// Invariants (CheckInvariants):
//  1. Separator, component separator and terminator are empty or one
//     character long.
//  2. The current patient identifier holds no "*", "~", CR or LF (a
//     later ISA segment may bring other delimiters).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/strings.h"

namespace korvel {

// The claim table behind the rules.
class TClaimLookup {
 public:
  virtual ~TClaimLookup() = default;
  // Opens the table; called once per run that has lines, before the first
  // line. Failures raise and end the run.
  virtual void Activate() = 0;
  // The patient identifier of the claim whose number is `number`; false
  // when there is none. May raise: that claim's line is then left alone.
  [[nodiscard]] virtual bool FindPatientId(std::int32_t number, std::string& patientId) = 0;
  // Called once per run after Activate with every claim number the run
  // will look up (in file order, repeats included), before the first
  // FindPatientId: a lookup may search them all at once in key order and
  // answer from what it found. Failures there must not escape: they belong
  // to the claims they concern. The default does nothing.
  virtual void Prepare(const std::vector<std::int32_t>& numbers) { (void)numbers; }
};

class TClaimFixer {
 public:
  explicit TClaimFixer(TClaimLookup& lookup) : lookup_(lookup) {}

  // One "Fix" run over `lines` (changed in place, inside one
  // BeginUpdate/EndUpdate). The state is reset first; an empty list
  // activates nothing. An error of Activate escapes with no line changed.
  void Run(TStrings& lines);

  // True when the last run met a REF*EA* segment that did not carry the
  // patient identifier ("Save" stays disabled).
  bool Mismatch() const { return mismatch_; }
  const std::string& ElementSeparator() const { return separator_; }
  const std::string& SegmentTerminator() const { return terminator_; }
  const std::string& PatientId() const { return patientId_; }

  void CheckInvariants() const;

 private:
  // Rule 1 for an ISA line.
  void TakeDelimiters(const std::string& line);
  // The claim number of a CLP line (rule 3's split and conversion); false
  // when it has none.
  [[nodiscard]] bool ClaimNumber(const std::string& line, std::int32_t& number);
  // The line after rule 3, or false when it stays as it is.
  // `number` is the line's claim number as ClaimNumber read it last.
  [[nodiscard]] bool FixClaimLine(std::int32_t number, std::string& fixed);
  bool UsablePatientId(std::string_view patientId) const;

  TClaimLookup& lookup_;
  std::vector<std::string_view> elements_;  // views into the line being read; reused from line to line
  std::string foundPatientId_;  // reused from line to line
  std::string separator_;
  std::string componentSeparator_;
  std::string terminator_;
  std::string patientId_;
  bool mismatch_ = false;
};

}  // namespace korvel
