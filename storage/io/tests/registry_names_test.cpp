// The registry of open files and the disk lookup must agree on which names
// are the same file: a name the disk holds as another file must never be
// answered with the object of an open one.

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "storage/engine/data_engine.h"
#include "storage/io/file_registry.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

struct NameCase {
  const char* open;   // created on disk and held open through the registry
  const char* other;  // asked for next
  bool same;          // the disk lookup finds the first file under this name
};

// Windows-1252 bytes, as the engine keeps names.
const NameCase kNameCases[] = {
    {"claim.dat", "CLAIM.DAT", true},
    {"Claim.Dat", "cLAIM.dAT", true},
    {"\xC9T\xC9.dat", "\xE9t\xE9.dat", false},  // accented letters: only as written
    {"\xC9T\xC9.dat", "\xC9t\xC9.DAT", true},   // ASCII letters around them still fold
    {"stra\xDF" "e.dat", "STRASSE.dat", false},
};

TEST(RegistryNames, OpenFilesAreFoundByTheDiskRule) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(std::string(c.open) + " / " + c.other);
    TDataEngine engine;
    testing::TempDir dir;
    const std::string first = dir.file(c.open);
    const std::string second = dir.file(c.other);
    testing::WriteWholeFile(first, "first");
    if (!c.same) testing::WriteWholeFile(second, "second!");
    EXPECT_EQ(platform::SameFileName(c.open, c.other), c.same);

    TFileRegistry& registry = GetFileRegistry(engine, false);
    TBaseFile* a = nullptr;
    bool readOnly = false;
    bool onDisk = false;
    const std::int32_t idA = registry.OpenFile(first, false, false, false, readOnly, onDisk, a);
    ASSERT_GT(idA, 0);
    TBaseFile* b = nullptr;
    readOnly = false;
    const std::int32_t idB = registry.OpenFile(second, false, false, false, readOnly, onDisk, b);
    ASSERT_GT(idB, 0);
    EXPECT_EQ(a == b, c.same);
    EXPECT_EQ(b->GetSize(), c.same ? 5 : 7);
    EXPECT_EQ(registry.Count(), c.same ? 1u : 2u);
    EXPECT_EQ(registry.CloseFile(b, idB), 0);
    EXPECT_EQ(registry.CloseFile(a, idA), 0);
  }
}

}  // namespace
}  // namespace korvel
