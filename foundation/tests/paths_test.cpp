/*
 * Checks the path text routines on literal inputs, without creating files. Most checks are tables
 * run through one loop, and a trace names the failing input. Across the tables either slash counts
 * as a separator, extensions compare without regard to case, and several routines trim outer
 * blanks while NormalizeSlashes keeps them.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvel {
namespace {

TEST(Paths, Delimiters) {
  EXPECT_EQ(std::string(PathDelimiter), "\\");
  EXPECT_EQ(std::string(SlashDelimiter), "/");
  EXPECT_EQ(std::string(DriveDelimiter), ":");
  EXPECT_EQ(std::string(ExtensionDelimiter), ".");
  EXPECT_EQ(std::string("rediza") + ExtensionDelimiter + "scf", "rediza.scf");
}

// The std::function lets one table hold different routines of the same shape. The name is there
// only for the failure trace.
struct OneArgCase {
  const char* name;
  std::function<std::string(std::string_view)> op;
  const char* input;
  const char* expected;
};

TEST(Paths, OneArgumentRoutines) {
  // An empty or blank directory stays empty, since a lone backslash would turn it into a root. A
  // trailing slash of either kind is enough, so "/srv/db/" gains nothing.
  const OneArgCase cases[] = {
      {"NormalizeSlashes", NormalizeSlashes, "a/b\\c/", "a\\b\\c\\"},
      {"NormalizeSlashes", NormalizeSlashes, " /x ", " \\x "},
      {"AddTrailingBackslash", AddTrailingBackslash, "  C:\\data \t", "C:\\data\\"},
      {"AddTrailingBackslash", AddTrailingBackslash, "C:\\data\\", "C:\\data\\"},
      {"AddTrailingBackslash", AddTrailingBackslash, "", ""},
      {"AddTrailingBackslash", AddTrailingBackslash, " \r\n", ""},
      {"AddTrailingBackslash", AddTrailingBackslash, "/srv/db", "/srv/db\\"},
      {"AddTrailingBackslash", AddTrailingBackslash, "/srv/db/", "/srv/db/"},
      {"RemoveTrailingBackslash", RemoveTrailingBackslash, "C:\\data\\\\ ", "C:\\data\\"},
      {"RemoveTrailingBackslash", RemoveTrailingBackslash, "\\", ""},
      {"RemoveTrailingBackslash", RemoveTrailingBackslash, " abc ", "abc"},
      {"RemoveLeadingBackslash", RemoveLeadingBackslash, " \\\\abc", "\\abc"},
      {"RemoveLeadingBackslash", RemoveLeadingBackslash, "abc\\", "abc\\"},
      {"RemoveTrailingBackslashes", RemoveTrailingBackslashes, "C:\\data\\\\\\", "C:\\data"},
      {"RemoveTrailingBackslashes", RemoveTrailingBackslashes, "a\\ \\", "a"},
      {"RemoveTrailingBackslashes", RemoveTrailingBackslashes, "\\\\", ""},
      {"RemoveLeadingBackslashes", RemoveLeadingBackslashes, "\\\\abc\\", "abc\\"},
      {"RemoveLeadingBackslashes", RemoveLeadingBackslashes, "/\\abc", "abc"},
      {"TrimBackslashes", TrimBackslashes, "\\\\Memory\\", "Memory"},
      {"TrimBackslashes", TrimBackslashes, "//x//", "x"},
      {"TrimBackslashes", TrimBackslashes, "a\\b", "a\\b"},
  };
  for (const OneArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + c.input + ")");
    EXPECT_EQ(c.op(c.input), c.expected);
  }
}

TEST(Paths, RemoveExtension) {
  struct Case {
    const char* name;
    const char* extension;
    const char* expected;
  };
  // An empty extension argument means "remove whatever is there", while a given one is removed
  // only on a match. Just the last extension goes, so a.b.c becomes a.b, and a name that is all
  // extension becomes empty.
  const Case cases[] = {
      {"table.dat", ".dat", "table"},
      {"table.DAT", ".dat", "table"},
      {"table.idx", ".dat", "table.idx"},
      {"table.idx", "", "table"},
      {"a.b.c", ".c", "a.b"},
      {"noext", "", "noext"},
      {"noext", ".dat", "noext"},
      // The only dot stands in a directory part: no extension.
      {"dir.v2\\table", ".v2", "dir.v2\\table"},
      {"dir.v2\\table", "", "dir.v2\\table"},
      {"dir.v2/table", "", "dir.v2/table"},
      {"C:\\db\\Claim.dat", ".dat", "C:\\db\\Claim"},
      {".dat", ".dat", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.extension);
    EXPECT_EQ(RemoveExtension(c.name, c.extension), c.expected);
  }
}

TEST(Paths, ForceExtension) {
  struct Case {
    const char* name;
    const char* old_extension;
    const char* new_extension;
    const char* expected;
  };
  // The results equal removing the old extension if it matches and then appending the new one:
  // a.SCF drops to a and becomes a.scb.
  const Case cases[] = {
      {"rediza", ".scf", ".scf", "rediza.scf"},
      {"rediza.scf", ".scf", ".scb", "rediza.scb"},
      {"a.SCF", ".scf", ".scb", "a.scb"},
      // A different extension stays, the new one goes after it.
      {" config.txt ", ".scf", ".scf", "config.txt.scf"},
      {"dir.x\\name", ".x", ".y", "dir.x\\name.y"},
      {"name", "", ".y", "name.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForceExtension(c.name, c.old_extension, c.new_extension), c.expected);
  }
}

// The directory part ends at the last slash of either kind or at a drive colon, so "C:Claim.dat"
// gives Claim. A dot inside a directory name is no extension, and a path ending in a separator has
// an empty base name.
TEST(Paths, BaseFileName) {
  EXPECT_EQ(BaseFileName("C:\\data\\Claim.dat", ".dat"), "Claim");
  EXPECT_EQ(BaseFileName("C:Claim.dat", ".dat"), "Claim");
  EXPECT_EQ(BaseFileName("/srv/db/Claim.DAT", ".dat"), "Claim");
  EXPECT_EQ(BaseFileName("Claim", ".dat"), "Claim");
  EXPECT_EQ(BaseFileName("C:\\data\\Claim.idx", ".dat"), "Claim.idx");
  EXPECT_EQ(BaseFileName("C:\\data.v1\\Claim", ""), "Claim");
  EXPECT_EQ(BaseFileName("x\\", ""), "");
}

TEST(Paths, PathNamesAndTheMemoryDatabase) {
  EXPECT_FALSE(IsPathName("Claim"));
  EXPECT_FALSE(IsPathName(""));
  EXPECT_TRUE(IsPathName("C:x"));
  EXPECT_TRUE(IsPathName("a\\b"));
  EXPECT_TRUE(IsPathName("/srv/db"));
  // Outer blanks and slashes of either kind, however many, are dropped before a comparison that
  // ignores case.
  for (const char* yes : {"Memory", "MEMORY", "memory", "\\memory\\", "\\\\MeMoRy",
                          "  Memory  ", "/Memory/"}) {
    EXPECT_TRUE(IsMemoryDirectory(yes)) << yes;
  }
  // The word must stand alone, so a longer name, a shorter one or a path ending in it does not
  // count. The escape \xE9 ends before the m, which is no hex digit, and that byte must not pass
  // for an e.
  for (const char* no : {"Memory2", "", "C:\\Memory", "Mem", "M\xE9mory"}) {
    EXPECT_FALSE(IsMemoryDirectory(no)) << no;
  }
}

TEST(Paths, LongPathsAreNeverCut) {
  // A path at the short-string limit keeps its separator: cutting it would
  // make the next name run into the directory's.
  const std::string dir(255, 'd');
  // 255 characters plus the separator make 256, so nothing may be limited to 255.
  const std::string with = AddTrailingBackslash(dir);
  EXPECT_EQ(with.size(), 256u);
  EXPECT_EQ(with.back(), '\\');
  EXPECT_EQ(ForceExtension(dir, ".x", ".scf"), dir + ".scf");
  EXPECT_EQ(NormalizeSlashes(std::string(300, '/')), std::string(300, '\\'));
}

}  // namespace
}  // namespace korvel
