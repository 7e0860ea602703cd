#include "app/segment_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "framework/db_errors.h"
#include "framework/strings.h"
#include "platform/file.h"
#include "platform/replacement_file.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using korvel::testing::DirectoryNames;
using korvel::testing::ReadWholeFile;
using korvel::testing::TempDir;
using korvel::testing::WriteWholeFile;

// A 106-character ISA segment: "*" separates elements, ":" is the
// component separator (105th), `terminator` the 106th character.
std::string Isa(char terminator = '~') {
  std::string isa =
      "ISA*00*          *00*          *ZZ*SUBMITTERID    *ZZ*RECEIVERID     *261213*0700*^*00501*000000001*0*P*:";
  isa.push_back(terminator);
  EXPECT_EQ(isa.size(), kIsaSegmentLength);
  return isa;
}
std::string IsaBody() { return Isa().substr(0, 105); }  // without its terminator

struct NormalizeCase {
  const char* name;
  std::string input;
  std::string output;  // equal to input: left unchanged
};

TEST(NormalizeSegmentFile, RewritesBytesAsTheTableSays) {
  const std::string isa = Isa();
  const std::string normalised = isa + "\rGS*HP*A~\nST*835*0001~\n";
  const std::string inner104 = isa.substr(0, 20) + "\r\n" + isa.substr(20, 50) + "\n" + isa.substr(70);
  const std::vector<NormalizeCase> cases = {
      {"ISA, GS and ST on one line", isa + "GS*HP*A~ST*835*0001~", normalised},
      {"one segment per line with CR LF", isa + "\r\nGS*HP*A~\r\nST*835*0001~\r\n", normalised},
      {"a normalised file stays", normalised, normalised},
      {"breaks in the first 104 counted characters", inner104 + "GS*HP*A~ST*835*0001~", normalised},
      {"CR terminator with CR LF between segments", Isa('\r') + "\nGS*HP*A\r\nST*835*0001\r\n",
       Isa('\r') + "GS*HP*A\rST*835*0001\r"},
      {"LF terminator with CR LF between segments", Isa('\n') + "GS*HP*A\r\nST*835*0001\r\n",
       Isa('\n') + "GS*HP*A\nST*835*0001\n"},
      {"backslash terminator", Isa('\\') + "\r\nGS*HP*A\\\r\n", Isa('\\') + "\rGS*HP*A\\\n"},
      {"final Ctrl-Z dropped", isa + "GS*HP*A~ST*835*0001~\x1A", normalised},
      {"inner Ctrl-Z kept", isa + "GS*H\x1AP*A~\x1AST*835*0001~",
       isa + "\rGS*H\x1AP*A~\n\x1AST*835*0001~\n"},
      {"only the last Ctrl-Z goes", isa + "GS~\x1A\x1A", isa + "\rGS~\n\x1A"},
      {"text after the last terminator", isa + "GS*HP~SE*1", isa + "\rGS*HP~\nSE*1"},
      {"ISA alone", isa, isa + "\r"},
      {"short file", IsaBody(), IsaBody()},
      {"short after breaks are not counted", IsaBody().substr(0, 100) + "\r\n\r\n\r\n", 
       IsaBody().substr(0, 100) + "\r\n\r\n\r\n"},
      {"short with a final Ctrl-Z", IsaBody() + "\x1A", IsaBody() + "\x1A"},
      {"not ISA", "GS*" + isa.substr(3) + "GS*HP*A~", "GS*" + isa.substr(3) + "GS*HP*A~"},
      {"lower-case isa", "isa" + isa.substr(3) + "GS~", "isa" + isa.substr(3) + "GS~"},
      {"empty", "", ""},
  };
  TempDir dir;
  const std::string path = dir.file("claims.835");
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = "untouched";
    const bool changed = NormalizeSegmentBytes(c.input, output);
    if (changed) {
      EXPECT_EQ(output, c.output);
    } else {
      EXPECT_EQ(output, "untouched");
      EXPECT_EQ(c.input, c.output);
    }
    WriteWholeFile(path, c.input);
    NormalizeSegmentFile(path);
    EXPECT_EQ(ReadWholeFile(path), c.output);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"claims.835"});
    // A second run changes nothing (unless a Ctrl-Z became the last byte:
    // that one is then the end mark).
    if (!c.output.empty() && c.output.back() == '\x1A') continue;
    NormalizeSegmentFile(path);
    EXPECT_EQ(ReadWholeFile(path), c.output);
  }
}

// Files of several megabytes are written a piece at a time, from the first
// byte that changes: wherever that byte lies, the file ends up as the
// normalised text, and a file that needs no change keeps its very inode.
TEST(NormalizeSegmentFile, LargeFilesChangeWhereverTheyDiffer) {
  std::string normalised = Isa() + "\r";
  while (normalised.size() < 2'300'000) {
    normalised += "CLP*" + std::to_string(normalised.size()) + "*1*150*100**12*CN~\nREF*EA*P7~\n";
  }
  std::string oneLine = normalised;
  oneLine.erase(std::remove(oneLine.begin() + 107, oneLine.end(), '\n'), oneLine.end());
  std::string lastChanged = normalised;
  lastChanged.insert(lastChanged.size() - 1, "\r");  // a CR before the last LF
  std::string middleChanged = normalised;
  middleChanged.insert(1'100'001, "\r\n");
  struct Case {
    const char* name;
    std::string input;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"already normalised", normalised, false},
      {"all on one line", oneLine, true},
      {"a break in the middle", middleChanged, true},
      {"a break at the end", lastChanged, true},
      {"an end mark after it all", normalised + "\x1A", true},
  };
  TempDir dir;
  const std::string path = dir.file("large.835");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    ASSERT_TRUE(NormalizeSegmentBytes(c.input, expected));
    ASSERT_EQ(expected, normalised);
    WriteWholeFile(path, c.input);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    NormalizeSegmentFile(path);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    std::string bytes(static_cast<std::size_t>(after.st_size), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), after.st_size);
    EXPECT_TRUE(bytes == normalised);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"large.835"});
  }
}

TEST(NormalizeSegmentFile, MissingFileIsLeftAlone) {
  TempDir dir;
  NormalizeSegmentFile(dir.file("none.835"));
  NormalizeSegmentFile(dir.file("nodir/none.835"));
  EXPECT_TRUE(DirectoryNames(dir.path()).empty());
}

// Names that once decided the temporary name: the file itself and every
// neighbour keep their bytes, and nothing else is left.
TEST(NormalizeSegmentFile, AnyNameWorksAndNeighboursAreLeftAlone) {
  const std::string input = Isa() + "GS*HP*A~";
  const std::string output = Isa() + "\rGS*HP*A~\n";
  for (const char* name : {"x", "claimsnew", "new", "claims.835"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_TRUE(platform::CreateDirectory(dir.file("data")));
    WriteWholeFile(dir.file("data/") + name, input);
    WriteWholeFile(dir.file("data/claims.new"), "neighbour");
    WriteWholeFile(dir.file("datnew"), "parent neighbour");
    NormalizeSegmentFile(dir.file("data/") + name);
    EXPECT_EQ(ReadWholeFile(dir.file("data/") + name), output);
    EXPECT_EQ(ReadWholeFile(dir.file("data/claims.new")), std::string(name) == "claims.new" ? output : "neighbour");
    EXPECT_EQ(ReadWholeFile(dir.file("datnew")), "parent neighbour");
    std::vector<std::string> expected = {"claims.new", name};
    if (expected[1] < expected[0]) std::swap(expected[0], expected[1]);
    EXPECT_EQ(DirectoryNames(dir.file("data")), expected);
  }
}

// A name so long that a suffix would pass the path limit still gets a
// temporary file beside it.
TEST(NormalizeSegmentFile, LongestNameWorks) {
  TempDir dir;
  const std::size_t room = platform::kMaxPathLength - dir.path().size() - 1;
  ASSERT_GT(room, 20u);
  const std::string name(std::min<std::size_t>(room, 255), 'c');
  const std::string path = dir.file(name);
  WriteWholeFile(path, Isa() + "GS~");
  NormalizeSegmentFile(path);
  EXPECT_EQ(ReadWholeFile(path), Isa() + "\rGS~\n");
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{name});
}

TEST(NormalizeSegmentFile, KeepsThePermissionBits) {
  TempDir dir;
  const std::string path = dir.file("claims.835");
  WriteWholeFile(path, Isa() + "GS~");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  NormalizeSegmentFile(path);
  EXPECT_EQ(ReadWholeFile(path), Isa() + "\rGS~\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
}

// A file without a write bit cannot be rewritten: it stays byte for byte
// as it is, and no error stops the caller from showing it.
TEST(NormalizeSegmentFile, LeavesAFileWithoutWriteBitAsItIs) {
  TempDir dir;
  const std::string path = dir.file("claims.835");
  for (const std::string& bytes : {Isa() + "GS~", Isa() + "\rGS~\n", Isa() + "\r\nGS~\r\nST~\r\n"}) {
    WriteWholeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_NO_THROW(NormalizeSegmentFile(path));
    EXPECT_EQ(ReadWholeFile(path), bytes);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"claims.835"});
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
}

// A folder that refuses new files cannot take the rewrite: the file is
// left as it is and no error stops the caller. Run by a second process that
// is not root (root may write anywhere), or by this one when it is not.
TEST(NormalizeSegmentFile, LeavesAFileInAFolderThatRefusesNewFilesAsItIs) {
  char pattern[] = "/tmp/segment_folder_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/claims.835";
  const std::string bytes = Isa() + "GS~ST~";
  WriteWholeFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      NormalizeSegmentFile(path);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadWholeFile(path), bytes);
  EXPECT_EQ(DirectoryNames(folder), std::vector<std::string>{"claims.835"});
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::filesystem::remove_all(folder);
}

TEST(NormalizeSegmentFile, DirectoryIsAnError) {
  TempDir dir;
  EXPECT_THROW(NormalizeSegmentFile(dir.path()), EInOutError);
}

// A failure at any step of the rewrite: the error is raised, the file keeps
// every byte and no temporary file stays.
TEST(NormalizeSegmentFile, FaultsLeaveTheFileWhole) {
  TempDir dir;
  const std::string path = dir.file("claims.835");
  const std::string input = Isa() + "GS*HP*A~ST*835*0001~";
  for (const platform::ReplacementStep failing :
       {platform::ReplacementStep::kCreate, platform::ReplacementStep::kWrite, platform::ReplacementStep::kFlush,
        platform::ReplacementStep::kReplace}) {
    SCOPED_TRACE(static_cast<int>(failing));
    WriteWholeFile(path, input);
    platform::SetReplacementFaultHookForTesting(
        [failing](platform::ReplacementStep step) { return step == failing; });
    try {
      NormalizeSegmentFile(path);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
      EXPECT_NE(error.ErrorCode(), 0);
    }
    platform::SetReplacementFaultHookForTesting(nullptr);
    EXPECT_EQ(ReadWholeFile(path), input);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"claims.835"});
  }
}

// Random interchanges: segments of random bytes (no line break and no
// terminator in them, an inner Ctrl-Z now and then) joined by a random
// terminator, with line breaks strewn anywhere the format allows and maybe
// a final Ctrl-Z. The normalised text must be the one-segment-per-line form
// built straight from the segment list.
TEST(NormalizeSegmentFile, RandomInterchangesGiveOneSegmentPerLine) {
  std::mt19937 random(835);
  const std::string terminators = "~\\'!\r\n";
  for (int round = 0; round < 400; ++round) {
    const char terminator = terminators[random() % terminators.size()];
    const bool breakTerminator = terminator == '\r' || terminator == '\n';
    std::vector<std::string> segments;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      std::string segment;
      const int length = 1 + static_cast<int>(random() % 12);
      for (int j = 0; j < length; ++j) {
        char c = static_cast<char>(random() % 256);
        if (c == '\r' || c == '\n' || c == terminator) c = 'x';
        segment.push_back(c);
      }
      segments.push_back(segment);
    }
    const std::string isa = Isa(terminator);
    std::string expected = isa + (breakTerminator ? "" : "\r");
    for (const std::string& segment : segments) {
      expected += segment;
      expected += terminator;
      if (!breakTerminator) expected += '\n';
    }

    auto breaks = [&] {
      std::string text;
      const int n = static_cast<int>(random() % 3);
      for (int i = 0; i < n; ++i) {
        // With a CR or LF terminator only the other character may stray in.
        char c = random() % 2 == 0 ? '\r' : '\n';
        if (breakTerminator) c = terminator == '\r' ? '\n' : '\r';
        text.push_back(c);
      }
      return text;
    };
    std::string input;
    for (std::size_t i = 0; i < 104; ++i) {  // breaks among the first 104 are not counted
      if (random() % 16 == 0) input += breaks();
      input.push_back(isa[i]);
    }
    input += isa.substr(104);
    for (const std::string& segment : segments) {
      input += breaks();
      for (const char c : segment) {
        if (random() % 8 == 0) input += breaks();
        input.push_back(c);
      }
      input += breaks();
      input.push_back(terminator);
    }
    input += breaks();
    const bool endMark = random() % 4 == 0;
    if (endMark) input.push_back('\x1A');

    std::string output;
    ASSERT_TRUE(NormalizeSegmentBytes(input, output));
    ASSERT_EQ(output, expected) << "round " << round;
    std::string again;
    ASSERT_TRUE(NormalizeSegmentBytes(output, again));
    ASSERT_EQ(again, expected) << "round " << round;
  }
}

struct SplitCase {
  std::string line;
  std::string separator;
  std::string terminator;
  std::vector<std::string> elements;
};

TEST(SplitSegmentElements, CutsLinesAsTheTableSays) {
  const std::vector<SplitCase> cases = {
      {"CLP*A17*1*100*80~", "*", "~", {"CLP", "A17", "1", "100", "80"}},
      {"CLP*A17~", "*", "~", {"CLP", "A17"}},
      {"CLP*A17*1", "*", "~", {"CLP", "A17", "1"}},
      {"A**B~", "*", "~", {"A", "", "B"}},
      {"CLP*A17*~", "*", "~", {"CLP", "A17", "~"}},
      {"CLP*A17*1~x~", "*", "~", {"CLP", "A17", "1"}},
      {"CLP*A17*", "*", "~", {"CLP", "A17", ""}},
      {"CLP*A17*1*100*80~", "", "", {"CLP*A17*1*100*80~"}},
      {"CLP*A17*1*100*80~", "", "~", {"CLP*A17*1*100*80"}},
      {"CLP*A17~", "*", "", {"CLP", "A17~"}},
      {"CLP|A17\\", "|", "\\", {"CLP", "A17"}},
      {"", "*", "~", {""}},
      {"~", "*", "~", {"~"}},
  };
  TStringList list;
  list.Add("stale");
  std::vector<std::string> vector = {"stale"};
  std::vector<std::string_view> views = {"stale"};
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.separator + " / " + c.terminator);
    SplitSegmentElements(c.line, c.separator, c.terminator, list);
    std::vector<std::string> fromList;
    for (int i = 0; i < list.Count(); ++i) fromList.push_back(list[i]);
    EXPECT_EQ(fromList, c.elements);
    SplitSegmentElements(c.line, c.separator, c.terminator, vector);
    EXPECT_EQ(vector, c.elements);
    SplitSegmentElements(c.line, c.separator, c.terminator, views);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.elements);
  }
}

}  // namespace
}  // namespace korvel
