#include "app/claim_fixer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/fix_cases.h"
#include "framework/strings.h"

namespace korvel {
namespace {

using korvel::testing::FixCase;
using korvel::testing::FixCases;
using korvel::testing::IsaLine;
using korvel::testing::kClaims;

class MapLookup : public TClaimLookup {
 public:
  explicit MapLookup(std::map<std::int32_t, std::string> claims) : claims_(std::move(claims)) {}
  void Activate() override {
    ++activations;
    if (failActivate) throw std::runtime_error("table cannot be opened");
  }
  void Prepare(const std::vector<std::int32_t>& numbers) override {
    prepared.push_back(numbers);
    searchedWhenPrepared = searched.size();
  }
  bool FindPatientId(std::int32_t number, std::string& patientId) override {
    searched.push_back(number);
    if (failOn.count(number) != 0) throw std::runtime_error("engine error");
    const auto it = claims_.find(number);
    if (it == claims_.end()) return false;
    patientId = it->second;
    return true;
  }

  int activations = 0;
  bool failActivate = false;
  std::set<std::int32_t> failOn;
  std::vector<std::int32_t> searched;
  std::vector<std::vector<std::int32_t>> prepared;  // per run
  std::size_t searchedWhenPrepared = 0;

 private:
  std::map<std::int32_t, std::string> claims_;
};

TStringList Lines(const std::vector<std::string>& texts) {
  TStringList lines;
  for (const std::string& text : texts) lines.Add(text);
  return lines;
}

std::vector<std::string> Texts(const TStringList& lines) {
  std::vector<std::string> texts;
  for (int i = 0; i < lines.Count(); ++i) texts.push_back(lines[i]);
  return texts;
}

TEST(ClaimFixer, FixRulesAsTheTableSays) {
  for (const FixCase& c : FixCases()) {
    SCOPED_TRACE(c.name);
    MapLookup lookup(kClaims);
    lookup.failOn = {13};
    TClaimFixer fixer(lookup);
    TStringList lines = Lines(c.input);
    int changes = 0;
    lines.OnChange = [&changes](TStringList&) { ++changes; };
    fixer.Run(lines);
    fixer.CheckInvariants();
    EXPECT_EQ(Texts(lines), c.output);
    EXPECT_EQ(fixer.Mismatch(), c.mismatch);
    EXPECT_EQ(lookup.activations, 1);
    EXPECT_EQ(lines.UpdateCount(), 0);
    // The edits of a run reach the list's watcher once, at its end.
    EXPECT_EQ(changes, 1);
  }
}

// Before any search, a run hands the lookup exactly the numbers it will
// search, in the order it will search them: the CLP lines' claim numbers
// read with the delimiters in force at each line.
TEST(ClaimFixer, TheLookupIsToldEveryNumberBeforeTheFirstSearch) {
  std::vector<FixCase> cases = FixCases();
  // A second interchange ends its segments with a backslash.
  cases.push_back({"delimiters change between interchanges",
                   {"CLP*5*1~", IsaLine(), "CLP*7*1~", IsaLine('\\'), "CLP*14\\", "CLP*1234\\", IsaLine(),
                    "CLP*14\\", "CLP*31~", "CLP*7*1~", "CLP*-4*~"},
                   {},
                   false});
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    MapLookup lookup(kClaims);
    lookup.failOn = {13};
    TClaimFixer fixer(lookup);
    TStringList lines = Lines(c.input);
    fixer.Run(lines);
    ASSERT_EQ(lookup.prepared.size(), 1u);
    EXPECT_EQ(lookup.searchedWhenPrepared, 0u);
    EXPECT_EQ(lookup.prepared[0], lookup.searched);
  }
  MapLookup lookup(kClaims);
  TClaimFixer fixer(lookup);
  TStringList lines = Lines(cases.back().input);
  fixer.Run(lines);
  EXPECT_EQ(lookup.searched, (std::vector<std::int32_t>{7, 14, 1234, 31, 7, -4}));
  TStringList none;
  fixer.Run(none);
  EXPECT_EQ(lookup.prepared.size(), 1u);  // an empty list prepares nothing
}

TEST(ClaimFixer, DelimitersComeFromTheIsaLine) {
  MapLookup lookup(kClaims);
  TClaimFixer fixer(lookup);
  TStringList lines = Lines({IsaLine('~')});
  fixer.Run(lines);
  EXPECT_EQ(fixer.ElementSeparator(), "*");
  EXPECT_EQ(fixer.SegmentTerminator(), "~");
  lines = Lines({IsaLine('\r')});
  fixer.Run(lines);
  EXPECT_EQ(fixer.SegmentTerminator(), "");  // the line break ended it
  lines = Lines({"ISA*short"});
  fixer.Run(lines);
  EXPECT_EQ(fixer.ElementSeparator(), "*");
  EXPECT_EQ(fixer.SegmentTerminator(), "");
  lines = Lines({IsaLine('~') + "GS*HP~"});  // a file that was never normalised
  fixer.Run(lines);
  EXPECT_EQ(fixer.SegmentTerminator(), "~");
}

TEST(ClaimFixer, EmptyListActivatesNothing) {
  MapLookup lookup(kClaims);
  lookup.failActivate = true;
  TClaimFixer fixer(lookup);
  TStringList lines;
  fixer.Run(lines);
  EXPECT_EQ(lookup.activations, 0);
  EXPECT_FALSE(fixer.Mismatch());
}

TEST(ClaimFixer, FailedActivationChangesNoLine) {
  MapLookup lookup(kClaims);
  TClaimFixer fixer(lookup);
  const std::vector<std::string> input = {IsaLine(), "CLP*1234*1~", "REF*EA*Q~"};
  TStringList lines = Lines(input);
  fixer.Run(lines);
  ASSERT_TRUE(fixer.Mismatch());
  lines = Lines(input);
  lookup.failActivate = true;
  EXPECT_THROW(fixer.Run(lines), std::runtime_error);
  EXPECT_EQ(Texts(lines), input);
  EXPECT_FALSE(fixer.Mismatch());  // reset at the start of the run
  EXPECT_EQ(lines.UpdateCount(), 0);
}

TEST(ClaimFixer, EachRunStartsAfresh) {
  MapLookup lookup(kClaims);
  TClaimFixer fixer(lookup);
  TStringList lines = Lines({IsaLine(), "CLP*1234*1~", "REF*EA*Q~"});
  fixer.Run(lines);
  EXPECT_TRUE(fixer.Mismatch());
  EXPECT_EQ(fixer.PatientId(), "P77");
  // The fixed line no longer holds a number; the REF*EA* line is not
  // compared because no claim was fixed in this run.
  fixer.Run(lines);
  EXPECT_FALSE(fixer.Mismatch());
  EXPECT_EQ(fixer.PatientId(), "");
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{IsaLine(), "CLP*P77*1~", "REF*EA*Q~"}));
  TStringList noIsa = Lines({"CLP*1234*1~"});
  fixer.Run(noIsa);
  EXPECT_EQ(fixer.ElementSeparator(), "");
  EXPECT_TRUE(lookup.searched.size() == 1u);  // only the first run searched
}

}  // namespace
}  // namespace korvel
