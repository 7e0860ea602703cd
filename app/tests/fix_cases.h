/*
 * Pairs the lines of a remittance before a run with the lines expected after it, so one table of
 * cases can check different claim lookups. A test takes the cases from FixCases, answers claim
 * numbers from kClaims, and compares both the resulting lines and the mismatch flag. IsaLine
 * supplies the opening segment, which sets the separator and terminator for the lines after it.
 * The claim numbers in the cases and the keys in kClaims depend on each other, so change them
 * together.
 */
#pragma once

// The per-line "Fix" cases, shared by the tests over an in-memory lookup
// and over a real Claim table.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvel::testing {

// A 106-character ISA segment with "*", ":" and the given terminator; with
// a CR or LF terminator the line as a text area holds it ends before it.
inline std::string IsaLine(char terminator = '~') {
  std::string isa =
      "ISA*00*          *00*          *ZZ*SUBMITTERID    *ZZ*RECEIVERID     *261213*0700*^*00501*000000001*0*P*:";
  // A line split at CR or LF no longer holds that character, so those two terminators give 105
  // characters instead of 106.
  if (terminator != '\r' && terminator != '\n') isa.push_back(terminator);
  return isa;
}

// One run: output holds a line for each input line, in the same order, and mismatch tells whether
// some REF*EA* line disagrees with the claim last replaced before it.
struct FixCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> output;
  bool mismatch;
  bool faulty = false;  // needs claim 13's search to raise
};

// Several identifiers exist for one edge: 8 is empty, 9 to 12 and 14 hold a character that can act
// as a delimiter, "P7" is a prefix of "P77", and "EA" also occurs inside "REF*EA*" itself.
inline const std::map<std::int32_t, std::string> kClaims = {
    {1234, "P77"}, {7, "P7"}, {5, "EA"}, {17, "P"}, {31, "P31"}, {8, ""}, {9, "P*7"},
    {10, "P:1"}, {11, "P~1"}, {12, "P\r1"}, {14, "P\\1"}, {13, "P13"}, {-4, "N4"},
};

// Claim 13 is found but its search raises (an engine error): only a lookup
// that can fail on demand runs the cases marked `faulty`.
inline std::vector<FixCase> FixCases() {
  const std::string isa = IsaLine();
  // Replaced lines are rebuilt and end with "~" whatever the file's terminator, while untouched
  // lines keep their own ending. In "CLP*17*~" the last element starts with the terminator and is
  // kept as "~", so the added one makes "CLP*P*~~". "REF*EA*EA~" is flagged because the first "EA"
  // stands at position 4, not at 7 where the element begins.
  return {
      {"found", {isa, "CLP*1234*1*150*100~"}, {isa, "CLP*P77*1*150*100~"}, false},
      {"negative number found", {isa, "CLP*-4*1~"}, {isa, "CLP*N4*1~"}, false},
      {"not found leaves line and identifier",
       {isa, "CLP*1234*1~", "CLP*999*1~", "REF*EA*P77~"},
       {isa, "CLP*P77*1~", "CLP*999*1~", "REF*EA*P77~"}, false},
      {"not an integer", {isa, "CLP*A17*1~"}, {isa, "CLP*A17*1~"}, false},
      {"beyond 32 bits", {isa, "CLP*2147483648*1~"}, {isa, "CLP*2147483648*1~"}, false},
      {"hexadecimal is not claim 31", {isa, "CLP*0x1F*1~", "CLP*$1F*1~"}, {isa, "CLP*0x1F*1~", "CLP*$1F*1~"},
       false},
      {"blanks around the number", {isa, "CLP* 31 *1~"}, {isa, "CLP*P31*1~"}, false},
      {"claim before any ISA", {"CLP*1234*1~", isa}, {"CLP*1234*1~", isa}, false},
      {"fewer than two elements", {isa, "CLP*", "CLP*~"}, {isa, "CLP*", "CLP*~"}, false},
      {"REF*EA* mismatch", {isa, "CLP*1234*1~", "REF*EA*Q11~"}, {isa, "CLP*P77*1~", "REF*EA*Q11~"}, true},
      {"REF*EA* match", {isa, "CLP*1234*1~", "REF*EA*P77~"}, {isa, "CLP*P77*1~", "REF*EA*P77~"}, false},
      {"REF*EA* before any fixed claim is not compared", {isa, "REF*EA*Q11~", "CLP*1234*1~"},
       {isa, "REF*EA*Q11~", "CLP*P77*1~"}, false},
      {"a prefix matches", {isa, "CLP*7*1~", "REF*EA*P77~"}, {isa, "CLP*P7*1~", "REF*EA*P77~"}, false},
      {"identifier EA is flagged", {isa, "CLP*5*1~", "REF*EA*EA~"}, {isa, "CLP*EA*1~", "REF*EA*EA~"}, true},
      {"the last fixed claim counts", {isa, "CLP*1234*1~", "CLP*7*1~", "REF*EA*P77~", "REF*EA*Q~"},
       {isa, "CLP*P77*1~", "CLP*P7*1~", "REF*EA*P77~", "REF*EA*Q~"}, true},
      {"last element beginning with the terminator", {isa, "CLP*17*~"}, {isa, "CLP*P*~~"}, false},
      {"backslash terminator", {IsaLine('\\'), "GS*HP*A\\", "CLP*1234*1*150*100\\", "SE*3\\"},
       {IsaLine('\\'), "GS*HP*A\\", "CLP*P77*1*150*100~", "SE*3\\"}, false},
      {"CR terminator keeps the last element", {IsaLine('\r'), "CLP*1234*1*150*100*HC:99"},
       {IsaLine('\r'), "CLP*P77*1*150*100*HC:99~"}, false},
      {"LF terminator keeps the last element", {IsaLine('\n'), "CLP*1234*1*HC:99"},
       {IsaLine('\n'), "CLP*P77*1*HC:99~"}, false},
      {"empty patient is not found",
       {isa, "CLP*1234*1~", "CLP*8*1~", "REF*EA*Q~"}, {isa, "CLP*P77*1~", "CLP*8*1~", "REF*EA*Q~"}, true},
      {"empty patient first keeps the checks off", {isa, "CLP*8*1~", "REF*EA*Q~"}, {isa, "CLP*8*1~", "REF*EA*Q~"},
       false},
      {"patients holding delimiters are not found",
       {isa, "CLP*9*1~", "CLP*10*1~", "CLP*11*1~", "CLP*12*1~"},
       {isa, "CLP*9*1~", "CLP*10*1~", "CLP*11*1~", "CLP*12*1~"}, false},
      {"a backslash is fine with a tilde terminator", {isa, "CLP*14*1~"}, {isa, "CLP*P\\1*1~"}, false},
      {"a backslash is the terminator's own", {IsaLine('\\'), "CLP*14*1\\"}, {IsaLine('\\'), "CLP*14*1\\"}, false},
      {"engine error on one claim", {isa, "CLP*13*1~", "CLP*1234*1~"}, {isa, "CLP*13*1~", "CLP*P77*1~"}, false, true},
      {"other segments stay", {isa, "GS*HP*A~", "ST*835*0001~", "BPR*I*150~", "SE*4*0001~"},
       {isa, "GS*HP*A~", "ST*835*0001~", "BPR*I*150~", "SE*4*0001~"}, false},
      {"lower-case clp stays", {isa, "clp*1234*1~"}, {isa, "clp*1234*1~"}, false},
      {"a later ISA brings its own separator", {isa, "CLP*1234*1~", "ISA|" + isa.substr(4), "CLP*7|1~"},
       {isa, "CLP*P77*1~", "ISA|" + isa.substr(4), "CLP*7|1~"}, false},
  };
}

}  // namespace korvel::testing
