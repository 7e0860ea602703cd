/*
 * Checks copying engine files to and from compressed copies: format, round trips, damage, failing
 * files and progress. Helpers build copies byte by byte, so the layout itself is pinned: a 17-byte
 * header, then chunks of a 4-byte length and a deflated slice of up to 65536 bytes, or the bare
 * source at level 0. CopyToFile and CopyFromFile work on a named copy, while SaveToEngineFile,
 * LoadFromEngineFile and SkipEngineFileCopy work from the current position of an open file, so
 * tests seek before reading. TBaseFile subclasses inject faults, and CodeOf turns raised engine
 * errors into comparable codes.
 */
#include "storage/io/compressed_copy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "foundation/compression.h"
#include "foundation/error_codes.h"
#include "foundation/md5.h"
#include "foundation/os_files.h"
#include "platform/last_error.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using Bytes = std::string;  // file images

// Half random, half runs: compresses, but not to nothing.
Bytes Content(std::size_t n, unsigned seed) {
  // The generator is seeded by the caller, so the same size and seed give the same bytes again,
  // and a failure can be repeated.
  std::mt19937 random(seed);
  Bytes bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The kind switches every 512 bytes: 0 to 511 are random, 512 to 1023 cycle through 'a' to
    // 'g', and so on.
    bytes[i] = (i / 512) % 2 == 0 ? static_cast<char>(random()) : static_cast<char>('a' + i % 7);
  }
  return bytes;
}

std::string Le32(std::int32_t v) {
  std::string s(4, '\0');
  // Shifting the unsigned value keeps negative lengths well defined: -5 is stored as FB FF FF FF.
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

std::string Header(int level) {
  // The 16 digest bytes mark a compressed copy and the level follows as one raw byte, which makes
  // the 17 bytes that the offsets in these tests count on.
  const TDigest digest = MD5String("KORVEL_COMP");
  return std::string(reinterpret_cast<const char*>(digest.data()), 16) + static_cast<char>(level);
}

std::string Chunk(const Bytes& slice, int level = 6) {
  const std::vector<std::uint8_t> packed = DeflateBuffer(slice.data(), slice.size(), level);
  // The length counts the packed bytes alone, not its own four bytes, so the next chunk starts 4 +
  // length further on.
  return Le32(static_cast<std::int32_t>(packed.size())) +
         std::string(reinterpret_cast<const char*>(packed.data()), packed.size());
}

// The slices of a stand-alone compressed copy, inflated.
std::vector<Bytes> Slices(const Bytes& copy) {
  std::vector<Bytes> slices;
  // Starts behind the header without checking it; tests that care compare the first 17 bytes
  // themselves.
  std::size_t at = 17;
  while (at + 4 <= copy.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, copy.data() + at, 4);
    const std::vector<std::uint8_t> out = InflateBuffer(copy.data() + at + 4, length, 65536);
    slices.emplace_back(reinterpret_cast<const char*>(out.data()), out.size());
    at += 4 + length;
  }
  // A stray tail of one to three bytes, or a last length that points past the end, leaves the two
  // sizes unequal and fails the test here.
  EXPECT_EQ(at, copy.size());
  return slices;
}

class CompressedCopy : public ::testing::Test {
 protected:
  TFileRegistry& Registry(bool memory) { return GetFileRegistry(engine_, memory); }

  // A registered file with those contents and one read/write opener.
  struct Handle {
    TBaseFile* file = nullptr;
    // The opener id that reads, writes and closing must name; a successful open gives a value
    // above 0.
    std::int32_t id = 0;
  };
  // Creates the file and writes the contents through the opener, which leaves its position behind
  // them. A later WriteFile therefore appends, and a test that wants to read the contents from a
  // position has to seek back first.
  Handle Make(bool memory, const std::string& name, const Bytes& contents) {
    Handle h;
    h.id = Registry(memory).CreateFile(name, false, false, h.file);
    EXPECT_GT(h.id, 0);
    if (!contents.empty()) {
      EXPECT_EQ(
          h.file->WriteFile(h.id, contents.data(), static_cast<std::int32_t>(contents.size())),
          static_cast<std::int32_t>(contents.size()));
    }
    return h;
  }
  static Bytes All(const Handle& h) {
    Bytes bytes(static_cast<std::size_t>(h.file->GetSize()), '\0');
    // Reads by explicit offset, so the result does not depend on where a copy left the opener's
    // position.
    EXPECT_EQ(h.file->ReadFileAt(h.id, 0, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    return bytes;
  }
  void Close(bool memory, const Handle& h) { Registry(memory).CloseFile(h.file, h.id); }

  // The stand-alone copy of `contents` at `level`, as a file image.
  Bytes CopyImage(const Bytes& contents, int level) {
    // The source lives in the memory registry and the copy goes to disk, where it can be read back
    // as plain bytes. Both names are removed at the end, so a test may call this repeatedly.
    Handle source = Make(true, "Memory\\image-source.dat", contents);
    EXPECT_EQ(CopyToFile(engine_, *source.file, source.id, 100, nullptr, nullptr, level,
                         dir_.file("image.cpy"), false),
              0);
    Close(true, source);
    Registry(true).DeleteFile("Memory\\image-source.dat");
    const Bytes image = testing::ReadWholeFile(dir_.file("image.cpy"));
    Registry(false).DeleteFile(dir_.file("image.cpy"));
    return image;
  }

  // Gives the engine code that the action raises, or KORVEL_NONE if it returns normally. An
  // exception of another type is not caught and fails the test. A negative result returned by the
  // action is dropped, so returned failures need a direct comparison instead.
  static ErrorCode CodeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EKORVELEngineError& error) {
      return error.ErrorCode();
    }
    return KORVEL_NONE;
  }

  // The test framework builds a new fixture for each test, so engine and directory are not shared
  // between tests, only between the loops inside one.
  TDataEngine engine_;
  testing::TempDir dir_;
};

// ---------------------------------------------------------------------------
// The format

TEST_F(CompressedCopy, AnEmptyFileAtLevel6IsTheBareHeader) {
  // No slice is produced for an empty source, not even an empty chunk; a chunk that inflates to
  // nothing counts as damage further down.
  const Bytes image = CopyImage("", 6);
  EXPECT_EQ(image, Header(6));
  EXPECT_EQ(image.size(), 17u);
  testing::WriteWholeFile(dir_.file("empty.cpy"), image);
  // The target starts with content, so a load that merely wrote nothing would leave the old size
  // and be noticed.
  Handle target = Make(true, "Memory\\t.dat", "stale contents");
  EXPECT_EQ(CopyFromFile(engine_, *target.file, target.id, 10, nullptr, nullptr,
                         dir_.file("empty.cpy"), false),
            0);
  EXPECT_EQ(target.file->GetSize(), 0);
}

TEST_F(CompressedCopy, SlicesAre64KBytes) {
  // Exactly one full slice must not be followed by an empty second one.
  const Bytes exact = Content(65536, 1);
  std::vector<Bytes> slices = Slices(CopyImage(exact, 3));
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0], exact);

  // One byte over the boundary opens a second slice that holds just that byte: 65537 = 65536 + 1.
  const Bytes more = Content(65537, 2);
  const Bytes image = CopyImage(more, 9);
  EXPECT_EQ(image.substr(0, 17), Header(9));
  slices = Slices(image);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0], more.substr(0, 65536));
  EXPECT_EQ(slices[1], more.substr(65536));
  EXPECT_EQ(slices[1].size(), 1u);
}

TEST_F(CompressedCopy, Level0IsTheSourceUnchanged) {
  // Level 0 has neither header nor chunks, so a source of size 0 gives an empty file rather than
  // the 17 bytes of level 6.
  for (std::size_t size : {0u, 5u, 65536u, 100000u}) {
    const Bytes contents = Content(size, 3);
    EXPECT_EQ(CopyImage(contents, 0), contents) << size;
  }
}

TEST_F(CompressedCopy, WholeFilesRoundTripAtEveryLevel) {
  // The sizes sit on and beside the slice boundary; 200001 needs four slices, three full ones and
  // 3393 bytes.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 200001};
  for (bool memory : {false, true}) {
    for (int level = 0; level <= 9; ++level) {
      for (std::size_t size : sizes) {
        SCOPED_TRACE((memory ? "memory level " : "disk level ") + std::to_string(level) + " size " +
                     std::to_string(size));
        // The seed moves with size and level, so bytes left over from an earlier pass are unlikely
        // to pass for the right ones.
        const Bytes contents = Content(size, static_cast<unsigned>(size + level));
        Handle source = Make(memory, memory ? "Memory\\s.dat" : dir_.file("s.dat"), contents);
        const std::string copyName = memory ? "Memory\\s.cpy" : dir_.file("s.cpy");
        ASSERT_EQ(CopyToFile(engine_, *source.file, source.id, 5, nullptr, nullptr, level, copyName,
                             memory),
                  0);
        // The target held more than the copy: nothing of it may survive.
        Handle target =
            Make(memory, memory ? "Memory\\t.dat" : dir_.file("t.dat"), Content(size + 70000, 99));
        ASSERT_EQ(
            CopyFromFile(engine_, *target.file, target.id, 5, nullptr, nullptr, copyName, memory),
            0);
        // Compared as a plain condition, since an equality check would print both images, up to
        // 200001 bytes each, on a failure.
        EXPECT_TRUE(All(target) == contents);
        // Source and target are closed but not deleted. The next pass creates the same names again
        // and relies on CreateFile starting them empty, for instance when size 200001 is followed
        // by size 0.
        Close(memory, source);
        Close(memory, target);
        EXPECT_EQ(Registry(memory).DeleteFile(copyName), 0);
      }
    }
  }
}

// Copies stored back to back inside another file: each is read by its
// size, skipped, and never reads into its neighbour; an empty one too.
TEST_F(CompressedCopy, EmbeddedCopiesRoundTripAndSkip) {
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Bytes a = Content(140000, 11);
    const Bytes b = Content(65536, 12);
    Handle sa = Make(true, "Memory\\a.dat", a);
    Handle sb = Make(true, "Memory\\b.dat", b);
    Handle sc = Make(true, "Memory\\c.dat", "");
    // The three bytes stand for whatever a container keeps before its copies. The opener stays
    // behind them, so the first copy begins at offset 3.
    Handle box = Make(false, dir_.file("backup.bak"), "HDR");
    ASSERT_EQ(
        SaveToEngineFile(engine_, *sa.file, sa.id, 10, nullptr, nullptr, level, *box.file, box.id),
        0);
    ASSERT_EQ(
        SaveToEngineFile(engine_, *sb.file, sb.id, 10, nullptr, nullptr, level, *box.file, box.id),
        0);
    ASSERT_EQ(
        SaveToEngineFile(engine_, *sc.file, sc.id, 10, nullptr, nullptr, level, *box.file, box.id),
        0);
    // Closes the container with a marker. Finding it later proves that the load, the skip and the
    // empty load together consumed exactly the stored bytes.
    ASSERT_EQ(box.file->WriteFile(box.id, "END", 3), 3);

    // Back to the first copy, just behind the three leading bytes; from here on each call must
    // leave the position at the start of the next copy.
    ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 3), 3);
    Handle ta = Make(true, "Memory\\ta.dat", "old");
    Handle tc = Make(true, "Memory\\tc.dat", "old contents");
    // The size handed over is that of the original contents, not of the stored bytes: 140000 here,
    // whatever the level made of them.
    ASSERT_EQ(LoadFromEngineFile(engine_, *ta.file, ta.id, 10, nullptr, nullptr, *box.file, box.id,
                                 static_cast<std::int64_t>(a.size())),
              0);
    // The middle copy is passed over without a target; a wrong distance would make the following
    // load start in the wrong place.
    ASSERT_EQ(SkipEngineFileCopy(engine_, *box.file, box.id, static_cast<std::int64_t>(b.size())),
              0);
    // Size 0 still has to consume the 17-byte header when the copy is compressed, while at level 0
    // there is nothing to consume.
    ASSERT_EQ(
        LoadFromEngineFile(engine_, *tc.file, tc.id, 10, nullptr, nullptr, *box.file, box.id, 0),
        0);
    char tail[3];
    ASSERT_EQ(box.file->ReadFile(box.id, tail, 3), 3);
    EXPECT_EQ(std::string(tail, 3), "END");
    EXPECT_TRUE(All(ta) == a);
    EXPECT_EQ(tc.file->GetSize(), 0);
    for (const Handle& h : {sa, sb, sc, ta, tc}) {
      Close(true, h);
    }
    for (const char* name :
         {"Memory\\a.dat", "Memory\\b.dat", "Memory\\c.dat", "Memory\\ta.dat", "Memory\\tc.dat"}) {
      Registry(true).DeleteFile(name);
    }
    Close(false, box);
  }
}

TEST_F(CompressedCopy, SkippingAPlainCopyMovesExactlyItsSize) {
  // The contents carry no header, so the copy counts as plain and its stored size equals its
  // stated size.
  Handle box = Make(true, "Memory\\box.dat", Content(70000, 5) + "tail");
  ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 0), 0);
  ASSERT_EQ(SkipEngineFileCopy(engine_, *box.file, box.id, 70000), 0);
  // The position must stop right before "tail", not at the end of the file.
  EXPECT_EQ(box.file->OpenerPosition(box.id), 70000);
}

// ---------------------------------------------------------------------------
// Damaged copies

struct Damage {
  const char* name;
  // Receives the intact image and returns the damaged one; cases that build their own image ignore
  // the argument.
  std::function<Bytes(const Bytes& good)> make;
  // Also damage for a reader that stops at the stated size.
  bool sized = true;
};

TEST_F(CompressedCopy, DamagedCopiesRaise15002AndLeaveTheTargetAlone) {
  // 66536 bytes give a full slice and one of 1000 bytes, so damage can hit the first chunk, the
  // last one or the border between them.
  const Bytes contents = Content(65536 + 1000, 21);
  const Bytes good = Header(6) + Chunk(contents.substr(0, 65536)) + Chunk(contents.substr(65536));
  // The offset just behind the first chunk: 17 header bytes, 4 length bytes and the packed data,
  // whose size is the chunk's size less its own 4-byte length.
  const std::size_t firstChunk = 17 + 4 + (Chunk(contents.substr(0, 65536)).size() - 4);
  // The offsets follow the layout: the first length occupies bytes 17 to 20, so a replaced length
  // is followed by substr(21). A cut at 19 leaves two of its four bytes, and a cut at 40 leaves 19
  // bytes of packed data. The length 131073 is one above the limit. Two 100-byte slices are wrong
  // because a slice before the last must be full.
  const Damage damages[] = {
      {"length 0", [](const Bytes& g) { return g.substr(0, 17) + Le32(0) + g.substr(21); }},
      {"negative length", [](const Bytes& g) { return g.substr(0, 17) + Le32(-5) + g.substr(21); }},
      {"length above 131072",
       [](const Bytes& g) { return g.substr(0, 17) + Le32(131073) + g.substr(21); }},
      {"cut inside a length", [](const Bytes& g) { return g.substr(0, 19); }},
      {"cut inside a chunk", [](const Bytes& g) { return g.substr(0, 40); }},
      {"cut inside the last chunk", [](const Bytes& g) { return g.substr(0, g.size() - 1); }},
      {"stray bytes at the end", [](const Bytes& g) { return g + "xy"; }, false},
      {"flipped byte",
       [firstChunk](const Bytes& g) {
         Bytes d = g;
         // Half of that offset lies well inside the first chunk's packed data, so the header and
         // the length stay intact and the damage must be found in the data.
         d[firstChunk / 2] = static_cast<char>(d[firstChunk / 2] ^ 0x40);
         return d;
       }},
      {"level byte 0", [](const Bytes& g) { return Header(0) + g.substr(17); }},
      {"level byte 10", [](const Bytes& g) { return Header(10) + g.substr(17); }},
      {"slice inflating past 64 KB",
       [](const Bytes&) { return Header(6) + Chunk(Bytes(70000, 'z')); }},
      {"slice inflating to nothing", [](const Bytes&) { return Header(6) + Chunk(""); }},
      {"short slice before the last",
       [](const Bytes&) { return Header(6) + Chunk(Bytes(100, 'a')) + Chunk(Bytes(100, 'b')); }},
      {"garbage chunk", [](const Bytes&) { return Header(6) + Le32(10) + "0123456789"; }},
  };
  const Bytes original = "the original target contents";
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const Bytes bad = damage.make(good);
    testing::WriteWholeFile(dir_.file("bad.cpy"), bad);
    Handle target = Make(true, "Memory\\target.dat", original);
    EXPECT_EQ(CodeOf([&] {
                CopyFromFile(engine_, *target.file, target.id, 10, nullptr, nullptr,
                             dir_.file("bad.cpy"), false);
              }),
              KORVEL_UNCOMPRESS);
    // Some of the damage sits in the last chunk, after a good first slice. The target must still
    // be whole, so no slice may reach it before the entire copy has been checked.
    EXPECT_TRUE(All(target) == original);
    // The source was handed back: it can be opened exclusively again.
    EXPECT_EQ(Registry(false).Count(), 0u);

    // A reader that works by size has all its bytes after the last slice and does not get as far
    // as "xy", so the container half would see no error.
    if (!damage.sized) {
      Close(true, target);
      continue;
    }
    // The same bytes inside a container, read by the good copy's size.
    Handle box = Make(true, "Memory\\box.dat", bad);
    // Make left the position at the end of the bytes it wrote; the load has to start at the copy's
    // first byte.
    ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 0), 0);
    EXPECT_EQ(CodeOf([&] {
                LoadFromEngineFile(engine_, *target.file, target.id, 10, nullptr, nullptr,
                                   *box.file, box.id, static_cast<std::int64_t>(contents.size()));
              }),
              KORVEL_UNCOMPRESS)
        << damage.name;
    EXPECT_TRUE(All(target) == original);
    // Both names are created again for the next case, so their openers are given up first.
    Close(true, box);
    Close(true, target);
  }
}

// An embedded copy is read by the size the container states; a size that
// does not fit the stored slices is damage too.
TEST_F(CompressedCopy, EmbeddedCopiesMustMatchTheirSize) {
  const Bytes contents = Content(65536 + 1000, 22);
  const Bytes compressed =
      Header(6) + Chunk(contents.substr(0, 65536)) + Chunk(contents.substr(65536));
  // One stored image together with the size the container claims for it.
  struct SizeCase {
    const char* name;
    Bytes stored;
    std::int64_t size;
  };
  // The contents hold 66536 bytes, so the claims are one too many, one too few, a size whose
  // second slice is absent, and a negative one. The plain case has no header to recognise, and the
  // only sign of damage is that byte 66537 does not exist.
  const SizeCase cases[] = {
      {"compressed, size larger", compressed, static_cast<std::int64_t>(contents.size()) + 1},
      {"compressed, size smaller", compressed, static_cast<std::int64_t>(contents.size()) - 1},
      {"compressed, only the first slice stored", Header(6) + Chunk(contents.substr(0, 65536)),
       static_cast<std::int64_t>(contents.size())},
      {"compressed, negative size", compressed, -1},
      {"plain, cut short", contents, static_cast<std::int64_t>(contents.size()) + 1},
  };
  const Bytes original = "keep me";
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Handle box = Make(true, "Memory\\box.dat", c.stored);
    Handle target = Make(true, "Memory\\target.dat", original);
    ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 0), 0);
    EXPECT_EQ(CodeOf([&] {
                LoadFromEngineFile(engine_, *target.file, target.id, 10, nullptr, nullptr,
                                   *box.file, box.id, c.size);
              }),
              KORVEL_UNCOMPRESS);
    EXPECT_TRUE(All(target) == original);
    // The failed load may have moved the position, so the skip gets a fresh start on the same
    // copy.
    ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 0), 0);
    // Skipping has no target to protect but must apply the same size checks, or the container's
    // next item would be read from a wrong offset.
    EXPECT_EQ(CodeOf([&] { SkipEngineFileCopy(engine_, *box.file, box.id, c.size); }),
              KORVEL_UNCOMPRESS);
    Close(true, box);
    Close(true, target);
  }
}

// ---------------------------------------------------------------------------
// Failing files

// A file whose reads fail at the OS, or whose writes come up short.
class TFaultyFile : public TBaseFile {
 public:
  // kGrowing: reports size 0 while it holds data, as a file that grows
  // between the size query and the reads.
  enum class Fault { kRead, kShortWrite, kGrowing };
  // Nothing is stored: the size alone decides how much the base class lets a read deliver, and the
  // bytes are made up.
  TFaultyFile(TDataEngine& engine, Fault fault, std::int64_t size)
      : TBaseFile(engine, "faulty.dat"), fault_(fault) {
    size_ = size;
  }
  // Only the reported size is false under kGrowing; reads still go by the real one, so data keeps
  // coming after a total of 0.
  std::int64_t GetSize() override { return fault_ == Fault::kGrowing ? 0 : size_; }

 protected:
  std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override {
    if (fault_ == Fault::kRead) return FailWith(platform::kErrorIoDevice);
    const std::int32_t n = TBaseFile::DoRead(offset, buffer, count);
    // The base class supplies the count, cut at the file's size; this fills that many bytes with a
    // value the tests can predict.
    std::memset(buffer, 'r', static_cast<std::size_t>(n));
    return n;
  }
  std::int32_t DoWrite(std::int64_t offset, const void* buffer, std::int32_t count) override {
    // A write of one byte is left alone, since half of it would be 0. The 17-byte header, for
    // example, comes out as 8.
    if (fault_ == Fault::kShortWrite && count > 1) count /= 2;
    return TBaseFile::DoWrite(offset, buffer, count);
  }

 private:
  Fault fault_;
};

TEST_F(CompressedCopy, AReadErrorRaisesAndLeavesNoTarget) {
  TFaultyFile source(engine_, TFaultyFile::Fault::kRead, 200000);
  // The file is opened directly rather than through a registry, so it appears in neither and
  // leaves the name checks below unaffected.
  const std::int32_t id = source.OpenFile(false);
  for (bool memory : {false, true}) {
    const std::string name = memory ? "Memory\\out.cpy" : dir_.file("out.cpy");
    EXPECT_EQ(
        CodeOf([&] { CopyToFile(engine_, source, id, 10, nullptr, nullptr, 6, name, memory); }),
        KORVEL_READERR);
    // The target's name did not exist before, so a failed copy must not have created it.
    EXPECT_FALSE(Registry(memory).FileExists(name));
  }
}

TEST_F(CompressedCopy, ShortWritesRaise) {
  Handle source = Make(true, "Memory\\s.dat", Content(100000, 31));
  TFaultyFile target(engine_, TFaultyFile::Fault::kShortWrite, 0);
  const std::int32_t targetId = target.OpenFile(false);
  // Plain and compressed saving are both tried, as each must compare the written count with the
  // requested one.
  for (int level : {0, 6}) {
    EXPECT_EQ(CodeOf([&] {
                SaveToEngineFile(engine_, *source.file, source.id, 10, nullptr, nullptr, level,
                                 target, targetId);
              }),
              KORVEL_WRITEERR);
  }
  // The other direction: the stored copy is good and the writes into the load's target come up
  // short.
  const Bytes image = CopyImage(Content(100000, 32), 6);
  Handle box = Make(true, "Memory\\box.dat", image);
  ASSERT_EQ(box.file->SeekFile(box.id, kFileSeekBegin, 0), 0);
  EXPECT_EQ(CodeOf([&] {
              LoadFromEngineFile(engine_, target, targetId, 10, nullptr, nullptr, *box.file, box.id,
                                 100000);
            }),
            KORVEL_WRITEERR);
}

TEST_F(CompressedCopy, AReadOnlyTargetRaisesAWriteError) {
  Handle source = Make(true, "Memory\\s.dat", Content(1000, 33));
  Handle made = Make(true, "Memory\\ro.dat", "x");
  // The creating opener can write, so it is closed and the file opened anew for reading only.
  Close(true, made);
  bool readOnly = true;
  bool onDisk = false;
  TBaseFile* target = nullptr;
  // With readOnly passed in as true the opener is valid, and the failure has to come from the
  // first write rather than from the open.
  const std::int32_t id =
      Registry(true).OpenFile("Memory\\ro.dat", false, false, false, readOnly, onDisk, target);
  ASSERT_GT(id, 0);
  EXPECT_EQ(CodeOf([&] {
              SaveToEngineFile(engine_, *source.file, source.id, 10, nullptr, nullptr, 6, *target,
                               id);
            }),
            KORVEL_WRITEERR);
}

// A disk that fills up during the copy: the copy is not reported done and
// no truncated copy is left behind. The child process gets a file size
// limit, so its writes past it fail as on a full disk.
TEST_F(CompressedCopy, AFullDiskFailsTheCopy) {
  const std::string name = dir_.file("full.cpy");
  // The limit applies to a whole process, so it is set in a child and the test's own process keeps
  // writing freely.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int status = 9;
    {
      // Exceeding the limit raises SIGXFSZ, which would end the child; once it is ignored, the
      // write just returns an error.
      std::signal(SIGXFSZ, SIG_IGN);
      // 100000 bytes against a source of 300000, copied at level 0 so that compression cannot
      // bring the copy below the limit.
      struct rlimit limit = {100000, 100000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The child uses its own engine inside this block, so it is destroyed before _exit. That
      // call runs no destructors, so the fixture and its directory are left to the parent.
      TDataEngine own;
      TBaseFile* source = nullptr;
      TFileRegistry& memory = GetFileRegistry(own, true);
      const std::int32_t id = memory.CreateFile("Memory\\big.dat", false, false, source);
      const Bytes contents = Content(300000, 41);
      const std::int32_t written =
          source->WriteFile(id, contents.data(), static_cast<std::int32_t>(contents.size()));
      // Stays KORVEL_NONE if the copy claims success, which then ends as status 1.
      ErrorCode code = KORVEL_NONE;
      try {
        CopyToFile(own, *source, id, 10, nullptr, nullptr, 0, name, false);
      } catch (const EKORVELEngineError& error) {
        code = error.ErrorCode();
      }
      // The exit status is all the parent sees: 3 means the source could not be prepared, 1 a
      // wrong error or none, 2 a truncated copy left behind, 0 success.
      if (written != static_cast<std::int32_t>(contents.size())) {
        status = 3;
      } else if (code != KORVEL_WRITEERR) {
        status = 1;
      } else if (FileExistsOf(name)) {
        status = 2;
      } else {
        status = 0;
      }
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has meaning only after a normal exit, so a child killed by a signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Results, progress and arguments

TEST_F(CompressedCopy, OpenAndCreateFailuresAreReturned) {
  Handle target = Make(true, "Memory\\t.dat", "abc");
  // A copy that cannot be opened is reported as a negated code in the result, not raised, so
  // CodeOf would miss it.
  EXPECT_EQ(CopyFromFile(engine_, *target.file, target.id, 10, nullptr, nullptr,
                         dir_.file("missing.cpy"), false),
            -static_cast<std::int32_t>(KORVEL_OSENOENT));
  // The handle stays open on purpose: the name is in use, so the copy cannot take it, and the
  // contents must survive the attempt.
  Handle busy = Make(false, dir_.file("busy.cpy"), "busy");
  EXPECT_EQ(CopyToFile(engine_, *target.file, target.id, 10, nullptr, nullptr, 6,
                       dir_.file("busy.cpy"), false),
            -static_cast<std::int32_t>(KORVEL_OSEACCES));
  EXPECT_TRUE(All(busy) == "busy");
  // Level 10 is above the highest level, 9, and is refused before a file appears under the
  // target's name.
  EXPECT_EQ(CodeOf([&] {
              CopyToFile(engine_, *target.file, target.id, 10, nullptr, nullptr, 10,
                         dir_.file("x.cpy"), false);
            }),
            KORVEL_COMPRESS);
  EXPECT_FALSE(FileExistsOf(dir_.file("x.cpy")));
  EXPECT_EQ(CodeOf([&] {
              // An id that no opener of this file holds makes the first read fail, and this is
              // raised as a read error.
              CopyToFile(engine_, *target.file, target.id + 7, 10, nullptr, nullptr, 6,
                         dir_.file("x.cpy"), false);
            }),
            KORVEL_READERR);
}

// A source whose reads fail from some offset on, as a failing disk would.
class FailingSource final : public TBaseFile {
 public:
  FailingSource(TDataEngine& engine, std::int64_t size, std::int64_t failAt)
      : TBaseFile(engine, "failing.dat"), failAt_(failAt) {
    size_ = size;
  }

 protected:
  std::int32_t DoRead(std::int64_t offset, void* buffer, std::int32_t count) override {
    // Tests the end of the request, so a read that merely crosses failAt_ fails as a whole. With
    // 65536-byte reads and a limit of 150000, two succeed and the third, ending at 196608, fails.
    if (offset + count > failAt_) return FailWith(platform::kErrorIoDevice);
    const std::int32_t done = TBaseFile::DoRead(offset, buffer, count);
    if (done > 0) std::memset(buffer, 'n', static_cast<std::size_t>(done));
    return done;
  }

 private:
  std::int64_t failAt_;
};

// A copy that fails halfway leaves the previous copy under the target's
// name as it was, and nothing else behind; one that succeeds replaces it.
TEST_F(CompressedCopy, AFailedCopyKeepsThePreviousOne) {
  for (const bool memory : {false, true}) {
    for (const int level : {0, 6}) {
      SCOPED_TRACE(::testing::Message() << (memory ? "memory" : "disk") << " level " << level);
      const std::string directory = memory ? std::string("Memory\\") : dir_.path() + "/";
      const std::string target = directory + "claims.cpy";
      const Bytes previous = Content(100000, 7);
      // Created and closed at once: the previous copy must exist but not be in use when the new
      // one wants its name.
      Close(memory, Make(memory, target, previous));

      // The failure comes after good reads, so the copy has already begun its work when it has to
      // be abandoned.
      FailingSource failing(engine_, 300000, 150000);
      const std::int32_t failingId = failing.OpenFile(true);
      ASSERT_GT(failingId, 0);
      EXPECT_EQ(CodeOf([&] {
                  static_cast<void>(CopyToFile(engine_, failing, failingId, 10, nullptr, nullptr,
                                               level, target, memory));
                }),
                KORVEL_READERR);
      std::vector<std::string> names;
      // Listing the whole directory also reveals a leftover under some other name, such as a
      // partly written copy.
      Registry(memory).ListFileNames(directory + "*", names, true);
      EXPECT_EQ(names, std::vector<std::string>{"claims.cpy"});

      bool readOnly = false;
      bool onDisk = false;
      Handle kept;
      // Reopening shows that the name is still usable, and the contents are compared in full, not
      // just by size.
      kept.id = Registry(memory).OpenFile(target, false, false, false, readOnly, onDisk, kept.file);
      ASSERT_GT(kept.id, 0);
      EXPECT_TRUE(All(kept) == previous);
      Close(memory, kept);

      // A good copy takes the name; the old bytes are gone.
      FailingSource good(engine_, 1000, 1 << 30);
      const std::int32_t goodId = good.OpenFile(true);
      // The new copy is far shorter, 1000 bytes against 100000, so a tail of the old one would
      // show.
      ASSERT_EQ(CopyToFile(engine_, good, goodId, 10, nullptr, nullptr, 0, target, memory), 0);
      Registry(memory).ListFileNames(directory + "*", names, true);
      EXPECT_EQ(names, std::vector<std::string>{"claims.cpy"});
      readOnly = false;
      kept.id = Registry(memory).OpenFile(target, false, false, false, readOnly, onDisk, kept.file);
      ASSERT_GT(kept.id, 0);
      EXPECT_TRUE(All(kept) == Bytes(1000, 'n'));
      Close(memory, kept);
      // Leaves the directory empty for the next level, whose listing again expects a single name.
      ASSERT_EQ(Registry(memory).DeleteFile(target), 0);
    }
  }
}

// A replaced compressor must not produce chunks the readers refuse.
TEST_F(CompressedCopy, AnOversizedChunkIsNeverWritten) {
  Handle source = Make(true, "Memory\\s.dat", Content(1000, 34));
  // 131073 is one byte above the longest chunk the readers accept, and 0 is a length they refuse
  // as well.
  for (std::size_t produced : {std::size_t{0}, std::size_t{131073}}) {
    // The size is captured by value because the engine keeps the function beyond this statement.
    engine_.SetOnCompress([produced](std::span<const std::uint8_t>, int) {
      return std::vector<std::uint8_t>(produced, 1);
    });
    EXPECT_EQ(CodeOf([&] {
                CopyToFile(engine_, *source.file, source.id, 10, nullptr, nullptr, 6,
                           dir_.file("o.cpy"), false);
              }),
              KORVEL_COMPRESS);
    EXPECT_FALSE(FileExistsOf(dir_.file("o.cpy")));
  }
  // Takes the replacement out again, so the engine no longer calls it.
  engine_.SetOnCompress(nullptr);
}

// One call of the progress handler, with the arguments as received.
struct Report {
  void* data;
  std::string name;
  std::int32_t percent;
};

TEST_F(CompressedCopy, ProgressOfAnEmptySource) {
  Handle source = Make(true, "Memory\\empty.dat", "");
  std::vector<Report> reports;
  const CopyProgressHandler record = [&](void* data, const std::string& name, std::int32_t p) {
    reports.push_back({data, name, p});
  };
  int tag = 0;
  ASSERT_EQ(
      CopyToFile(engine_, *source.file, source.id, 1, record, &tag, 6, dir_.file("e.cpy"), false),
      0);
  // With no slices there is only the opening 0 and the closing 100.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].percent, 0);
  EXPECT_EQ(reports[1].percent, 100);
  // The caller's pointer must come back unchanged, and the name is that of the file being copied,
  // not of the copy.
  EXPECT_EQ(reports[0].data, &tag);
  EXPECT_EQ(reports[0].name, "Memory\\empty.dat");
}

// A total of 0 with bytes still coming: no division by it, and the
// percentage never passes 100.
TEST_F(CompressedCopy, ProgressOfASourceThatGrowsDuringTheCopy) {
  TFaultyFile source(engine_, TFaultyFile::Fault::kGrowing, 150000);
  const std::int32_t id = source.OpenFile(false);
  std::vector<std::int32_t> seen;
  const CopyProgressHandler record = [&](void*, const std::string&, std::int32_t p) {
    seen.push_back(p);
  };
  ASSERT_EQ(CopyToFile(engine_, source, id, 1, record, nullptr, 6, dir_.file("g.cpy"), false), 0);
  // Three slices but three reports in all: 0 at the start, 100 after the first slice, nothing for
  // the next two as the value no longer grows, and the closing 100.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 100, 100}));
  EXPECT_EQ(
      Slices(testing::ReadWholeFile(dir_.file("g.cpy"))),
      (std::vector<Bytes>{Bytes(65536, 'r'), Bytes(65536, 'r'), Bytes(150000 - 131072, 'r')}));
}

// Eight slices: the percentages fall on halves, which round to the even
// neighbour; a larger step skips reports until the percentage has grown
// by at least that much.
TEST_F(CompressedCopy, ProgressRoundsAndSteps) {
  Handle source = Make(true, "Memory\\eight.dat", Content(8 * 65536, 51));
  struct StepCase {
    std::int32_t step;
    std::vector<std::int32_t> expected;
  };
  // One slice is 12.5 percent, so 12.5 becomes 12 and 37.5 becomes 38. Step 30 reports 38, then
  // 75, as 62 is only 24 further. The 100 after the last slice is 25 above 75 and is skipped,
  // which leaves just the closing 100. With steps 1 and 25 both appear.
  const StepCase cases[] = {
      {1, {0, 12, 25, 38, 50, 62, 75, 88, 100, 100}},
      {25, {0, 25, 50, 75, 100, 100}},  // a growth of exactly the step is reported
      {30, {0, 38, 75, 100}},
  };
  for (const StepCase& c : cases) {
    std::vector<std::int32_t> seen;
    const CopyProgressHandler record = [&](void*, const std::string&, std::int32_t p) {
      seen.push_back(p);
    };
    ASSERT_EQ(CopyToFile(engine_, *source.file, source.id, c.step, record, nullptr, 1,
                         dir_.file("eight.cpy"), false),
              0);
    EXPECT_EQ(seen, c.expected) << "step " << c.step;

    Handle target = Make(true, "Memory\\back.dat", "");
    std::vector<std::string> names;
    const CopyProgressHandler named = [&](void*, const std::string& name, std::int32_t) {
      names.push_back(name);
    };
    // In this direction the handler is given the name of the target being restored, not that of
    // the copy on disk.
    ASSERT_EQ(CopyFromFile(engine_, *target.file, target.id, c.step, named, nullptr,
                           dir_.file("eight.cpy"), false),
              0);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Memory\\back.dat");
    // The next step creates both names again, so neither may stay behind.
    Close(true, target);
    Registry(true).DeleteFile("Memory\\back.dat");
    Registry(false).DeleteFile(dir_.file("eight.cpy"));
  }
}

}  // namespace
}  // namespace korvel
