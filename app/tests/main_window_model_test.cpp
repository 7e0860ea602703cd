// Random 835 files through the real window, against a plain reference of
// the fix rules over a std::map of claims: the lines after "Fix", the state
// of "Save", and the saved bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/example_claims.h"
#include "app/main_form.h"
#include "app/registry_settings.h"
#include "components/component_globals.h"
#include "gui/application.h"
#include "gui/dialogs.h"
#include "platform/registry_store.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// ReferenceFix hard-codes "*" and "~", so this segment must keep both as its separator and
// terminator.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*PAYER          *ZZ*CLINIC         *261213*0900*^*00501*000000009*0*P*:~";

// Decimal only: blanks around, an optional sign, 32-bit range.
std::optional<std::int32_t> ReferenceNumber(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t at = 0;
  bool negative = false;
  // The index moves past the sign in the same step, so a sign with no digits after it reaches the
  // end and is refused below.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
    // Stopping here keeps a long run of digits from overflowing 64 bits. Exactly 2147483648
    // passes, because with a minus sign it is the lowest 32-bit value; the range check after the
    // loop refuses it without one.
    if (value > (std::int64_t{1} << 31)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The flag is set by the first disagreeing line and stays set for the rest of the run.
struct ReferenceRun {
  std::vector<std::string> lines;
  bool mismatch = false;
};

// The rules for files whose ISA segment uses "*" and "~".
ReferenceRun ReferenceFix(const std::vector<std::string>& lines, const std::map<std::int32_t, std::string>& claims) {
  ReferenceRun run;
  // Empty until a claim has been replaced, which also keeps the REF*EA* comparison off until then.
  std::string patient;
  bool seenIsa = false;
  for (const std::string& line : lines) {
    std::string out = line;
    if (line.rfind("ISA*", 0) == 0) seenIsa = true;
    // "REF*EA*" is 7 characters long, so the identifier must first occur right after it. Longer
    // text still agrees: with patient "P77", "REF*EA*P779~" is no mismatch.
    if (!patient.empty() && line.rfind("REF*EA*", 0) == 0 && line.find(patient) != 7) run.mismatch = true;
    if (seenIsa && line.rfind("CLP*", 0) == 0) {
      std::vector<std::string> elements;
      std::size_t start = 0;
      for (std::size_t star; (star = line.find('*', start)) != std::string::npos; start = star + 1) {
        elements.push_back(line.substr(start, star - start));
      }
      std::string last = line.substr(start);
      const std::size_t tilde = last.find('~');
      // The last element is cut at its terminator unless it begins with it. "CLP*5*~" therefore
      // keeps "~" as its last element and ends in "~~" once rebuilt.
      if (tilde != std::string::npos && tilde > 0) last.resize(tilde);
      elements.push_back(last);
      // The "CLP*" prefix guarantees at least one separator, so element 1 exists.
      const std::optional<std::int32_t> number = ReferenceNumber(elements[1]);
      const auto found = number ? claims.find(*number) : claims.end();
      // An empty identifier counts as not found: the line stays, and patient keeps the value of
      // the earlier claim.
      if (found != claims.end() && !found->second.empty()) {
        patient = found->second;
        elements[1] = patient;
        out = elements[0];
        for (std::size_t i = 1; i < elements.size(); ++i) out += "*" + elements[i];
        out += "~";
      }
    }
    run.lines.push_back(out);
  }
  return run;
}

// Points both registry variables at files in a temporary folder for the length of a test, then
// puts the earlier values back.
class MainWindowModel : public ::testing::Test {
 protected:
  MainWindowModel() {
    for (const char* name : {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so the destructor knows
      // whether to set it or remove it.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("KORVEL_REGISTRY_HKCU", dir_.file("user.reg").c_str(), 1);
    ::setenv("KORVEL_REGISTRY_HKLM", dir_.file("machine.reg").c_str(), 1);
    StartupComponents();
  }
  ~MainWindowModel() override {
    // The window must go before the components are shut down; left to member destruction, it would
    // outlive them.
    application_.reset();
    ShutdownComponents();
    // The same order as in the constructor, since saved_ is matched by position.
    const char* names[] = {"KORVEL_REGISTRY_HKCU", "KORVEL_REGISTRY_HKLM"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) {
        ::setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
  }

  TempDir dir_;
  std::vector<std::optional<std::string>> saved_;
  TScriptedDialogs dialogs_;
  std::unique_ptr<TApplication> application_;
};

TEST_F(MainWindowModel, RandomFilesMatchTheReferenceRules) {
  std::mt19937 random(835);
  // Gives 0 to n - 1 for a positive n. The plain remainder avoids the standard distributions,
  // whose results differ between libraries.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

  // Claims 1..60, about a third missing, one with no patient identifier.
  std::map<std::int32_t, std::string> claims;
  std::vector<TExampleClaim> rows;
  for (std::int32_t number = 1; number <= 60; ++number) {
    if (pick(3) == 0) continue;
    // Steps of 7 with an offset below 5 keep the identifiers distinct: claim 5 gets "P35" to
    // "P39". Short ones can still be prefixes of longer ones.
    std::string patient = number == 7 ? "" : "P" + std::to_string(number * 7 + pick(5));
    claims[number] = patient;
    rows.push_back({number, patient});
  }
  const std::string database = dir_.file("db");
  std::filesystem::create_directory(database);
  CreateClaimTable(database, rows);
  {
    // The inner scope closes the store before the window is created and reads its settings.
    platform::TRegistryStore store(dir_.file("user.reg"), platform::RegistryAccess::kAllAccess);
    ASSERT_TRUE(store.WriteString("software\\Orvanta\\data", "Directory", database));
  }
  application_ = std::make_unique<TApplication>();
  TForm1& form = *application_->CreateForm<TForm1>();

  // Numbers run up to 69 while claims end at 60, so some are absent for certain. The other forms
  // test the number rules: blanks and "+" are accepted, while letters, "0x" and empty text are
  // not.
  auto claimText = [&]() -> std::string {
    switch (pick(8)) {
      case 0:
        return "A" + std::to_string(pick(60));
      case 1:
        return " " + std::to_string(pick(70));
      case 2:
        return "+" + std::to_string(pick(70));
      case 3:
        return "0x" + std::to_string(pick(3) + 1);
      case 4:
        return "";
      default:
        return std::to_string(pick(70));
    }
  };
  auto patientText = [&]() -> std::string {
    // Identifiers in the table begin with "P" or are empty, so a "Q" disagrees with whichever
    // claim was replaced before it.
    if (claims.empty() || pick(4) == 0) return "Q" + std::to_string(pick(500));
    auto it = claims.begin();
    std::advance(it, pick(static_cast<int>(claims.size())));
    // The extra "9" still agrees when the identifier is that of the last replaced claim, which
    // tests the prefix rule.
    return it->second + (pick(5) == 0 ? "9" : "");
  };

  int saved = 0;
  int mismatched = 0;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::string> lines = {kIsa, "GS*HP*PAYER*CLINIC*20261213*0900*9*X*005010X221A1~", "ST*835*0001~"};
    const int count = 5 + pick(40);
    for (int i = 0; i < count; ++i) {
      switch (pick(6)) {
        case 0:
        case 1:
          lines.push_back("CLP*" + claimText() + "*1*" + std::to_string(pick(900)) + "*" + std::to_string(pick(900)) +
                          (pick(4) == 0 ? "*~" : "~"));
          break;
        case 2:
          lines.push_back("REF*EA*" + patientText() + "~");
          break;
        case 3:
          // Here the claim number is the last element, so the terminator must be cut off before
          // the number is read.
          lines.push_back("CLP*" + claimText() + "~");
          break;
        default:
          lines.push_back("NM1*QC*1*" + std::string(1, static_cast<char>('A' + pick(26))) + "~");
      }
    }
    // The count includes the ST and SE segments themselves.
    lines.push_back("SE*" + std::to_string(count + 2) + "*0001~");
    // Written on one line, as the normaliser's input often is.
    std::string file;
    for (const std::string& line : lines) file += line;
    const std::string in = dir_.file("round" + std::to_string(round) + ".835");
    WriteWholeFile(in, file);

    // The answer is queued before the click, because the dialog opens and takes it during the
    // click.
    dialogs_.AnswerPath(in);
    form.Button1->ClickAsUser();
    form.Button2->ClickAsUser();
    // Computed from the generated lines, not from the text area, so a wrong split while opening
    // the file fails the comparison too.
    const ReferenceRun expected = ReferenceFix(lines, claims);
    std::vector<std::string> shown;
    for (int i = 0; i < form.Memo1->Lines().Count(); ++i) shown.push_back(form.Memo1->Lines().Get(i));
    ASSERT_EQ(shown, expected.lines) << "round " << round;
    // One window serves all rounds, so this also shows that a mismatch in one round does not keep
    // the button disabled in the next.
    ASSERT_EQ(form.Button3->Enabled(), !expected.mismatch) << "round " << round;
    ASSERT_TRUE(dialogs_.Messages().empty()) << dialogs_.Messages()[0].text;

    // A disabled button opens no dialog, and a path queued for it would be taken by the next
    // round's open dialog instead.
    if (!expected.mismatch) {
      // The same file is written in each saving round, so a shorter result must fully replace a
      // longer one.
      const std::string out = dir_.file("out.835");
      dialogs_.AnswerPath(out);
      form.Button3->ClickAsUser();
      std::string bytes;
      for (const std::string& line : expected.lines) bytes += line + "\r\n";
      ASSERT_EQ(ReadWholeFile(out), bytes) << "round " << round;
      ++saved;
    } else {
      ++mismatched;
    }
  }
  EXPECT_EQ(dialogs_.AnswersLeft(), 0u);
  // The seed gives rounds of both kinds.
  EXPECT_GT(saved, 0);
  EXPECT_GT(mismatched, 0);
}

}  // namespace
}  // namespace korvel
