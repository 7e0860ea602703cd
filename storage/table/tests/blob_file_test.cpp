#include "storage/table/blob_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/error_codes.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/table/tests/table_file_fakes.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

using table_file_test::EngineErrorOf;
using table_file_test::FakeTable;
using table_file_test::Field;
using table_file_test::ReadBytes;
using table_file_test::RecordingFile;
using table_file_test::WriteBytes;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.StartEngine("korvel.lck");
    table_.fields = {Field(1, "ID", field_type::kInteger),
                     Field(2, "Notes", field_type::kBlob, 0, field_subtype::kMemo)};
    table_file_test::LayOut(table_.fields);
    table_.blockSize = 512;
    path_ = dir_.file("claim.blb");
  }

  std::unique_ptr<TBlobFile> NewFile() {
    auto file = std::make_unique<TBlobFile>(engine_, table_, table_);
    file->SetFileName(path_);
    return file;
  }

  std::unique_ptr<TBlobFile> CreateFile() {
    auto file = NewFile();
    file->CreateFile();
    file->WriteHeader(true);
    return file;
  }

  std::unique_ptr<TBlobBuffer> Buffer(std::uint8_t level = 0) {
    auto buffer = std::make_unique<TBlobBuffer>(nullptr, engine_);
    FieldDescriptor field = table_.fields[1];
    field.BlobCompression = level;
    buffer->SetField(field);
    return buffer;
  }

  // The value stored from `first` with id `id`, read through the chain walk.
  std::vector<std::uint8_t> ReadValue(TBlobFile& file, std::int32_t first, std::int32_t id,
                                      std::uint8_t level = 0) {
    auto buffer = Buffer(level);
    buffer->SetFirstBlock(first);
    buffer->SetBlobID(id);
    EXPECT_EQ(file.ReadBlobChain(nullptr, *buffer), TBlobReadResult::Done);
    EXPECT_FALSE(buffer->Modified());
    return buffer->Value();
  }

  BlobBlockHeader BlockHeader(TBlobFile& file, std::int32_t number) {
    TBlock* block = nullptr;
    EXPECT_TRUE(file.GetBlock(nullptr, number, block));
    const BlobBlockHeader header = block->Header();
    file.ReleaseBlock(block);
    return header;
  }

  // Blocks on the free chain (at most the block count).
  std::vector<std::int32_t> FreeChain(TBlobFile& file) {
    std::vector<std::int32_t> chain;
    std::int32_t block = file.GetHeader().Prefix.FreeChainHead;
    while (block != 0 && chain.size() <= static_cast<std::size_t>(file.GetBufferCount())) {
      chain.push_back(block);
      block = BlockHeader(file, block).NextBlock;
    }
    return chain;
  }

  TDataEngine engine_;
  testing::TempDir dir_;
  FakeTable table_{engine_};
  std::string path_;
};

// ---------------------------------------------------------------------------
// Format

TEST_F(BlobFileTest, NewFileHeader) {
  CreateFile()->Close();
  const std::vector<std::uint8_t> bytes = ReadBytes(path_);
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(le::LoadI32(&bytes[0]), 1);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_TRUE(std::equal(kDefaultSignatureDigest.begin(), kDefaultSignatureDigest.end(),
                         bytes.begin() + 9));
  EXPECT_EQ(le::LoadI32(&bytes[25]), 0);
  EXPECT_EQ(le::LoadI32(&bytes[29]), 1);
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(file->GetBufferCount(), 0);
  EXPECT_EQ(file->GetFreeBlock(), 1);
  EXPECT_EQ(file->Payload(), 494);
  file->Close();
}

TEST_F(BlobFileTest, ThousandBytesTake494And494And12WithTheTotalInTheFirst) {
  const std::vector<std::uint8_t> value = Pattern(1000, 1);
  {
    auto file = CreateFile();
    auto buffer = Buffer();
    buffer->SetValue(value);
    file->WriteBlobChain(*buffer, 7);
    EXPECT_EQ(buffer->FirstBlock(), 1);
    EXPECT_EQ(buffer->BlobID(), 7);
    EXPECT_FALSE(buffer->Modified());
    file->Close();
  }
  const std::vector<std::uint8_t> bytes = ReadBytes(path_);
  ASSERT_EQ(bytes.size(), 512u + 3 * 512u);
  const struct {
    std::int32_t prior, next;
    std::uint16_t used;
    std::int32_t total;
  } expected[] = {{0, 2, 494, 1000}, {1, 3, 494, 0}, {2, 0, 12, 0}};
  for (int b = 0; b < 3; ++b) {
    BlobBlockHeader header;
    header.Decode(&bytes[512 + 512 * b]);
    EXPECT_EQ(header.PriorBlock, expected[b].prior) << b;
    EXPECT_EQ(header.NextBlock, expected[b].next) << b;
    EXPECT_EQ(header.UsedBytes, expected[b].used) << b;
    EXPECT_EQ(header.BlobSize, expected[b].total) << b;
    EXPECT_EQ(header.BlobID, 7) << b;
  }
  EXPECT_EQ(std::memcmp(&bytes[512 + 18], value.data(), 494), 0);
  EXPECT_EQ(std::memcmp(&bytes[512 + 2 * 512 + 18], value.data() + 988, 12), 0);
  // Unused payload bytes are zeros.
  EXPECT_TRUE(std::all_of(bytes.begin() + 512 + 2 * 512 + 18 + 12, bytes.end(),
                          [](std::uint8_t b) { return b == 0; }));

  auto file = NewFile();
  file->Open();
  EXPECT_EQ(ReadValue(*file, 1, 7), value);
  file->Close();
}

TEST_F(BlobFileTest, EmptyValueHasNoBlocksAndIsNotCompressed) {
  int compressions = 0;
  engine_.SetOnCompress([&](std::span<const std::uint8_t> input, int) {
    ++compressions;
    return std::vector<std::uint8_t>(input.begin(), input.end());
  });
  auto file = CreateFile();
  auto buffer = Buffer(6);
  file->WriteBlobChain(*buffer, 3);
  EXPECT_EQ(buffer->FirstBlock(), 0);
  EXPECT_EQ(file->GetBufferCount(), 0);
  buffer->Compress();
  EXPECT_EQ(compressions, 0);
  EXPECT_TRUE(ReadValue(*file, 0, 3).empty());
  file->Close();
}

TEST_F(BlobFileTest, CompressedFieldsStoreTheCompressedSize) {
  std::vector<std::uint8_t> value(5000);
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
  auto file = CreateFile();
  for (std::uint8_t level : {0, 1, 6, 9}) {
    auto buffer = Buffer(level);
    buffer->SetValue(value);
    file->WriteBlobChain(*buffer, 10 + level);
    // The buffer keeps the plain value: a failed write can be repeated.
    EXPECT_EQ(buffer->Value(), value);
    const std::int32_t total = BlockHeader(*file, buffer->FirstBlock()).BlobSize;
    if (level == 0) {
      EXPECT_EQ(total, 5000);
    } else {
      EXPECT_EQ(total, static_cast<std::int32_t>(buffer->CompressedValue().size()));
      EXPECT_LT(total, 200);
    }
    EXPECT_EQ(ReadValue(*file, buffer->FirstBlock(), 10 + level, level), value) << int(level);
  }
  // Stored bytes that do not decompress raise the decompression error.
  auto plain = Buffer(0);
  plain->SetValue(Pattern(300, 5));
  file->WriteBlobChain(*plain, 40);
  auto reader = Buffer(6);
  reader->SetFirstBlock(plain->FirstBlock());
  reader->SetBlobID(40);
  EXPECT_EQ(EngineErrorOf([&] { file->ReadBlobChain(nullptr, *reader); }), KORVEL_UNCOMPRESS);
  file->Close();
}

TEST_F(BlobFileTest, BlockDataStaysWithinThePayload) {
  auto file = CreateFile();
  TBlock* block = file->TakeNewBlock();
  std::vector<std::uint8_t> bytes(600, 9);
  EXPECT_EQ(EngineErrorOf([&] { block->WriteData(0, 495, bytes.data()); }), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(EngineErrorOf([&] { block->WriteData(400, 100, bytes.data()); }),
            KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(EngineErrorOf([&] { block->WriteData(-1, 10, bytes.data()); }), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(EngineErrorOf([&] { block->SetUsedBytes(495); }), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(block->WriteData(0, 100, bytes.data()), 100);
  EXPECT_EQ(block->GetUsedBytes(), 100);
  std::vector<std::uint8_t> out(600, 0);
  EXPECT_EQ(EngineErrorOf([&] { block->ReadData(0, 495, out.data()); }), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(block->ReadData(0, 494, out.data()), 100);  // limited to the used bytes
  EXPECT_EQ(block->ReadData(90, 50, out.data()), 10);
  EXPECT_EQ(block->ReadData(100, 50, out.data()), 0);
  file->ReleaseBlock(block);
  file->Close();
}

// ---------------------------------------------------------------------------
// Chains against a model

TEST_F(BlobFileTest, ChainsGrowShrinkAndFreeTheirBlocksForReuse) {
  struct Stored {
    std::int32_t first = 0;
    std::int32_t id = 0;
    std::vector<std::uint8_t> value;
  };
  std::mt19937 random(2024);
  std::map<int, Stored> model;
  std::int32_t nextId = 1;
  auto file = CreateFile();
  const std::int64_t payload = file->Payload();
  for (int step = 0; step < 600; ++step) {
    const int record = static_cast<int>(random() % 12);
    Stored& stored = model[record];
    auto buffer = Buffer();
    buffer->SetFirstBlock(stored.first);
    buffer->SetBlobID(stored.id);
    const int op = static_cast<int>(random() % 10);
    const Stored before = stored;
    if (op == 0) {
      file->FreeBlobChain(*buffer);
      EXPECT_EQ(buffer->FirstBlock(), 0);
      stored = Stored{};
    } else {
      const std::size_t sizes[] = {0, 1, 493, 494, 495, 988, 1000, 2500, 4000};
      const std::size_t size = random() % 2 ? sizes[random() % 9] : random() % 3000;
      std::vector<std::uint8_t> value = Pattern(size, static_cast<std::uint32_t>(step));
      buffer->SetValue(value);
      const std::int32_t id = nextId++;
      file->WriteBlobChain(*buffer, id);
      stored.first = buffer->FirstBlock();
      stored.id = id;
      stored.value = value;
      EXPECT_EQ(stored.first == 0, size == 0);
    }
    // The value let go of stays whole until its owner has published the
    // change and frees it.
    if (before.first != 0) {
      ASSERT_EQ(ReadValue(*file, before.first, before.id), before.value) << "step " << step;
    }
    file->ApplyDeferredFrees();
    if (step % 50 == 49) {
      file->Close();
      file->Open();
    }
    // Every value reads back; every block is either in a live chain or on
    // the free chain, exactly once.
    std::int64_t used = 0;
    for (const auto& [key, entry] : model) {
      if (entry.first == 0) continue;
      ASSERT_EQ(ReadValue(*file, entry.first, entry.id), entry.value) << "step " << step;
      used += (static_cast<std::int64_t>(entry.value.size()) + payload - 1) / payload;
    }
    const std::vector<std::int32_t> free = FreeChain(*file);
    ASSERT_EQ(std::set<std::int32_t>(free.begin(), free.end()).size(), free.size());
    ASSERT_EQ(used + static_cast<std::int64_t>(free.size()), file->GetBufferCount())
        << "step " << step;
  }
  file->Close();
}

TEST_F(BlobFileTest, AChangedValueTakesNewBlocksAndTheOldOnesAreFreedOnlyWhenApplied) {
  auto file = CreateFile();
  auto buffer = Buffer();
  buffer->SetValue(Pattern(1400, 2));  // three blocks
  file->WriteBlobChain(*buffer, 1);
  ASSERT_EQ(file->GetBufferCount(), 3);
  buffer->SetValue(Pattern(300, 3));  // one block, a new one
  file->WriteBlobChain(*buffer, 2);
  EXPECT_EQ(buffer->FirstBlock(), 4);
  EXPECT_EQ(BlockHeader(*file, 4).NextBlock, 0);
  // Until the owner's header is out, the old value is whole and not free.
  EXPECT_TRUE(FreeChain(*file).empty());
  EXPECT_EQ(ReadValue(*file, 1, 1), Pattern(1400, 2));
  // Freeing it twice meanwhile is a damaged reference.
  EXPECT_EQ(EngineErrorOf([&] { file->FreeBlocks(1, 1); }), KORVEL_MEMOCORRUPT);
  EXPECT_TRUE(file->ApplyDeferredFrees());
  EXPECT_FALSE(file->ApplyDeferredFrees());
  // Freed first to last: they lie on the chain last to first.
  EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{3, 2, 1}));
  auto other = Buffer();
  other->SetValue(Pattern(900, 4));  // two blocks, both from the free chain
  file->WriteBlobChain(*other, 3);
  EXPECT_EQ(file->GetBufferCount(), 4);
  EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(ReadValue(*file, other->FirstBlock(), 3), Pattern(900, 4));
  EXPECT_EQ(ReadValue(*file, 4, 2), Pattern(300, 3));
  // Dropped, a queue frees nothing: the change that let go was discarded.
  other->SetValue(Pattern(10, 5));
  file->WriteBlobChain(*other, 4);
  file->DropDeferredFrees();
  EXPECT_FALSE(file->ApplyDeferredFrees());
  EXPECT_EQ(ReadValue(*file, 3, 3), Pattern(900, 4));
  file->Close();
}

// A chain taken out of the queue is neither freed by the next application
// nor handed out; only the chain asked for leaves the queue, and it can be
// queued again later.
TEST_F(BlobFileTest, AWithdrawnChainStaysWholeUntilQueuedAgain) {
  auto file = CreateFile();
  auto first = Buffer();
  first->SetValue(Pattern(1400, 2));  // blocks 1 to 3
  file->WriteBlobChain(*first, 1);
  auto second = Buffer();
  second->SetValue(Pattern(600, 3));  // blocks 4 and 5
  file->WriteBlobChain(*second, 2);
  first->SetValue(Pattern(300, 4));  // block 6; 1 to 3 queued
  file->WriteBlobChain(*first, 3);
  second->SetValue(Pattern(200, 5));  // block 7; 4 and 5 queued
  file->WriteBlobChain(*second, 4);
  ASSERT_EQ(file->GetBufferCount(), 7);

  struct Case {
    std::int32_t First;
    std::int32_t Id;
    bool Withdrawn;
  };
  for (const Case c : {Case{1, 2, false},   // another id
                       Case{2, 1, false},   // not the chain's first block
                       Case{6, 3, false},   // a live value, not queued
                       Case{1, 1, true},    // the chain
                       Case{1, 1, false}}) {  // not queued any more
    EXPECT_EQ(file->WithdrawDeferredFree(c.First, c.Id), c.Withdrawn)
        << c.First << " under " << c.Id;
  }
  EXPECT_TRUE(file->HasDeferredFrees());
  EXPECT_TRUE(file->ApplyDeferredFrees());
  // Only the other chain went.
  EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{5, 4}));
  EXPECT_EQ(ReadValue(*file, 1, 1), Pattern(1400, 2));
  // New values take the free blocks, then append: the withdrawn chain is
  // left alone.
  auto other = Buffer();
  other->SetValue(Pattern(1400, 6));
  file->WriteBlobChain(*other, 5);
  EXPECT_EQ(file->GetBufferCount(), 8);
  EXPECT_EQ(ReadValue(*file, 1, 1), Pattern(1400, 2));
  // Queued again, it is freed as any let-go chain.
  file->FreeBlocks(1, 1);
  EXPECT_FALSE(file->WithdrawDeferredFree(2, 1));
  EXPECT_TRUE(file->ApplyDeferredFrees());
  EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{3, 2, 1}));
  file->Close();
}

// ---------------------------------------------------------------------------
// Damaged chains

class BlobChainDamage : public BlobFileTest {
 protected:
  // Blocks 1..3 hold a 1000-byte value of id 7 (494, 494, 12 bytes).
  void SetUp() override {
    BlobFileTest::SetUp();
    auto file = CreateFile();
    auto buffer = Buffer();
    buffer->SetValue(Pattern(1000, 1));
    file->WriteBlobChain(*buffer, 7);
    file->Close();
    good_ = ReadBytes(path_);
  }

  void Damage(const std::function<void(std::vector<std::uint8_t>&)>& change) {
    std::vector<std::uint8_t> bytes = good_;
    change(bytes);
    WriteBytes(path_, bytes);
  }

  static std::size_t Block(int n) { return 512 + 512 * static_cast<std::size_t>(n - 1); }

  ErrorCode ReadError(std::int32_t first = 1) {
    auto file = NewFile();
    file->Open();
    auto buffer = Buffer();
    buffer->SetFirstBlock(first);
    buffer->SetBlobID(7);
    return EngineErrorOf([&] { file->ReadBlobChain(nullptr, *buffer); });
  }

  std::vector<std::uint8_t> good_;
};

TEST_F(BlobChainDamage, CycleThroughEmptyBlocksRaisesInsteadOfHanging) {
  Damage([](auto& b) {
    le::Store16(&b[Block(2) + 8], 0);   // block 2: no used bytes
    le::Store16(&b[Block(3) + 8], 0);   // block 3: none either,
    le::StoreI32(&b[Block(3) + 4], 2);  // and back to block 2
  });
  EXPECT_EQ(ReadError(), KORVEL_MEMOCORRUPT);
}

TEST_F(BlobChainDamage, BrokenChainsRaise) {
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ErrorCode expected;
  } cases[] = {
      {"chain ends early", [](auto& b) { le::StoreI32(&b[Block(2) + 4], 0); }, KORVEL_ENDOFBLOB},
      {"short middle block", [](auto& b) { le::Store16(&b[Block(2) + 8], 10); }, KORVEL_ENDOFBLOB},
      {"total beyond the file", [](auto& b) { le::StoreI32(&b[Block(1) + 14], 5000); },
       KORVEL_MEMOCORRUPT},
      {"negative total", [](auto& b) { le::StoreI32(&b[Block(1) + 14], -1); }, KORVEL_MEMOCORRUPT},
      {"next beyond the count", [](auto& b) { le::StoreI32(&b[Block(1) + 4], 4); },
       KORVEL_MEMOCORRUPT},
      {"next negative", [](auto& b) { le::StoreI32(&b[Block(1) + 4], -2); }, KORVEL_MEMOCORRUPT},
      {"next is itself", [](auto& b) { le::StoreI32(&b[Block(2) + 4], 2); }, KORVEL_MEMOCORRUPT},
      {"prior beyond", [](auto& b) { le::StoreI32(&b[Block(2) + 0], 9); }, KORVEL_MEMOCORRUPT},
      {"used beyond the payload", [](auto& b) { le::Store16(&b[Block(1) + 8], 495); },
       KORVEL_MEMOCORRUPT},
  };
  for (const auto& c : cases) {
    Damage(c.damage);
    EXPECT_EQ(ReadError(), c.expected) << c.what;
  }
  Damage([](auto&) {});
  EXPECT_EQ(ReadError(-1), KORVEL_MEMOCORRUPT);  // negative first block
  auto file = NewFile();
  file->Open();
  auto buffer = Buffer();
  // A first block beyond the count is a value taken back since the record
  // was read (a rollback drops the blocks it appended): the caller reads the
  // record again, as for another id.
  buffer->SetFirstBlock(4);
  buffer->SetBlobID(7);
  EXPECT_EQ(file->ReadBlobChain(nullptr, *buffer), TBlobReadResult::BlobChanged);
  file->Close();
  // Another id in the chain: the record changed underneath.
  Damage([](auto& b) { le::StoreI32(&b[Block(3) + 10], 8); });
  file->Open();
  buffer->SetFirstBlock(1);
  buffer->SetBlobID(7);
  EXPECT_EQ(file->ReadBlobChain(nullptr, *buffer), TBlobReadResult::BlobChanged);
  buffer->SetBlobID(6);
  EXPECT_EQ(file->ReadBlobChain(nullptr, *buffer), TBlobReadResult::BlobChanged);
  file->Close();
}

TEST_F(BlobChainDamage, CyclicOldChainsAreNeitherOverwrittenNorFreedInCircles) {
  // 1 -> 2 -> 1: the old chain says 1000 bytes but loops after two blocks.
  Damage([](auto& b) { le::StoreI32(&b[Block(2) + 4], 1); });
  for (std::int32_t newId : {7, 8}) {  // the same id and a new one
    auto file = NewFile();
    file->Open();
    auto buffer = Buffer();
    buffer->SetFirstBlock(1);
    buffer->SetBlobID(7);
    buffer->SetValue(Pattern(1400, 9));
    EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, newId); }), KORVEL_MEMOCORRUPT)
        << newId;
    file->DiscardBuffers();
    file->Close();
  }
  {
    auto file = NewFile();
    file->Open();
    EXPECT_EQ(EngineErrorOf([&] { file->FreeBlocks(1, 7); }), KORVEL_MEMOCORRUPT);
    file->DiscardBuffers();
    file->Close();
  }
  // A chain running into a block of another value is not freed through.
  Damage([](auto& b) { le::StoreI32(&b[Block(2) + 10], 99); });
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(EngineErrorOf([&] { file->FreeBlocks(1, 7); }), KORVEL_MEMOCORRUPT);
  file->DiscardBuffers();
  file->Close();
}

TEST_F(BlobChainDamage, AnotherValuesChainIsNotOverwritten) {
  auto file = NewFile();
  file->Open();
  auto stale = Buffer();
  stale->SetFirstBlock(1);
  stale->SetBlobID(6);  // the record's id no longer matches the chain's
  stale->SetValue(Pattern(100, 3));
  EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*stale, 9); }), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
  auto beyond = Buffer();
  beyond->SetReference({4, 7});
  beyond->SetValue(Pattern(100, 3));
  EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*beyond, 9); }), KORVEL_MEMOCORRUPT);
  file->Close();
}

TEST_F(BlobChainDamage, DamagedFreeChainRaises) {
  {
    auto file = NewFile();
    file->Open();
    file->FreeBlocks(1, 7);  // free chain 3 -> 2 -> 1
    file->ApplyDeferredFrees();
    EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{3, 2, 1}));
    file->Close();
  }
  good_ = ReadBytes(path_);
  Damage([](auto& b) { le::StoreI32(&b[Block(3) + 4], 3); });  // head links to itself
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(EngineErrorOf([&] { file->TakeNewBlock(); }), KORVEL_MEMOCORRUPT);
  file->DiscardBuffers();
  file->Close();
}

// ---------------------------------------------------------------------------
// Failed writes and the free chain

// What a test compares before and after a failed operation: the header
// values and every block's header and used bytes. A free block's id is left
// out: it says nothing once the block is free.
struct BlobFileImage {
  std::int32_t nextNumber = 0;
  std::int32_t freeHead = 0;
  std::vector<BlobBlockHeader> headers;
  std::vector<std::vector<std::uint8_t>> data;
  bool operator==(const BlobFileImage&) const = default;
};

void PrintTo(const BlobFileImage& image, std::ostream* out) {
  *out << "next " << image.nextNumber << ", free head " << image.freeHead;
  for (std::size_t i = 0; i < image.headers.size(); ++i) {
    const BlobBlockHeader& h = image.headers[i];
    *out << "\n  block " << i + 1 << ": prior " << h.PriorBlock << " next " << h.NextBlock
         << " used " << h.UsedBytes << " id " << h.BlobID << " total " << h.BlobSize;
  }
}

BlobFileImage ImageOf(TBlobFile& file) {
  BlobFileImage image;
  image.nextNumber = file.GetHeader().Prefix.NextNumber;
  image.freeHead = file.GetHeader().Prefix.FreeChainHead;
  for (std::int32_t n = 1; n <= file.GetBufferCount(); ++n) {
    TBlock* block = nullptr;
    EXPECT_TRUE(file.GetBlock(nullptr, n, block));
    BlobBlockHeader header = block->Header();
    if (header.UsedBytes == 0) header.BlobID = 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Payload()));
    bytes.resize(static_cast<std::size_t>(block->ReadData(0, file.Payload(), bytes.data())));
    file.ReleaseBlock(block);
    image.headers.push_back(header);
    image.data.push_back(std::move(bytes));
  }
  return image;
}

// Blocks 1..3 hold a 1000-byte value of id 7; blocks 4 and 5 held a value
// of id 8 that was freed: the free chain is 5 -> 4.
class BlobFreeChainDamage : public BlobChainDamage {
 protected:
  void SetUp() override {
    BlobChainDamage::SetUp();
    auto file = NewFile();
    file->Open();
    auto other = Buffer();
    other->SetValue(Pattern(900, 2));
    file->WriteBlobChain(*other, 8);
    EXPECT_EQ(other->FirstBlock(), 4);
    file->FreeBlobChain(*other);
    file->ApplyDeferredFrees();
    EXPECT_EQ(FreeChain(*file), (std::vector<std::int32_t>{5, 4}));
    file->Close();
    good_ = ReadBytes(path_);
  }
};

TEST_F(BlobFreeChainDamage, AFreeChainLeadingIntoALiveValueIsRefused) {
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  } cases[] = {
      {"head on a live block", [](auto& b) { le::StoreI32(&b[25], 2); }},
      {"free block linking to a live block", [](auto& b) { le::StoreI32(&b[Block(4) + 4], 3); }},
      {"free chain in a circle", [](auto& b) { le::StoreI32(&b[Block(4) + 4], 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Damage(c.damage);
    auto file = NewFile();
    file->Open();
    const BlobFileImage before = ImageOf(*file);
    auto buffer = Buffer();
    buffer->SetValue(Pattern(1400, 3));  // three blocks
    EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, 9); }), KORVEL_MEMOCORRUPT);
    // Nothing was handed out: the buffer has no chain and the live value
    // is whole.
    EXPECT_EQ(buffer->FirstBlock(), 0);
    EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
    // The blocks taken before the fault went back where they were.
    EXPECT_EQ(ImageOf(*file), before);
    file->DiscardBuffers();
    file->Close();
  }
}

// A commit cut short wrote blocks it took from the free chain but not the
// header that moved the head past them: such a block holds bytes of an id
// the data header never published, and its links may name blocks appended
// after the count. The chain ends there and blocks are appended; a block of
// a published id, or one this write filled itself, is damage.
TEST_F(BlobFreeChainDamage, ACutCommitsBlocksOnTheFreeChainAreNotWrittenOver) {
  const auto written = [](int n, std::int32_t id, std::int32_t next) {
    return [=](std::vector<std::uint8_t>& b) {
      le::StoreI32(&b[Block(n) + 4], next);
      le::Store16(&b[Block(n) + 8], 300);
      le::StoreI32(&b[Block(n) + 10], id);
    };
  };
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::int32_t published;
    std::vector<std::int32_t> blocks;  // the new value's chain; empty: 8963
  } cases[] = {
      {"head written, linking past the count", written(5, 9, 7), 8, {6, 7, 8}},
      {"head written, linking to the chain", written(5, 9, 4), 8, {6, 7, 8}},
      {"second block written", written(4, 9, 0), 8, {5, 6, 7}},
      {"head of a published id", written(5, 8, 4), 8, {}},
      {"head written, nothing known published", written(5, 9, 4),
       std::numeric_limits<std::int32_t>::max(), {}},
      {"circle back into this write", [](auto& b) { le::StoreI32(&b[Block(4) + 4], 5); }, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Damage(c.damage);
    const std::vector<std::uint8_t> damaged = ReadBytes(path_);
    table_.publishedBlobId = c.published;
    auto file = NewFile();
    file->Open();
    auto buffer = Buffer();
    buffer->SetValue(Pattern(1400, 3));  // three blocks
    if (c.blocks.empty()) {
      EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, 10); }), KORVEL_MEMOCORRUPT);
      EXPECT_EQ(buffer->FirstBlock(), 0);
      file->DiscardBuffers();
      file->Close();
      continue;
    }
    file->WriteBlobChain(*buffer, 10);
    std::vector<std::int32_t> chain;
    for (std::int32_t n = buffer->FirstBlock(); n != 0;) {
      chain.push_back(n);
      TBlock* block = nullptr;
      ASSERT_TRUE(file->GetBlock(nullptr, n, block));
      n = block->GetNextBlock();
      file->ReleaseBlock(block);
      ASSERT_LE(chain.size(), 3u);
    }
    EXPECT_EQ(chain, c.blocks);
    EXPECT_TRUE(FreeChain(*file).empty());
    EXPECT_EQ(ReadValue(*file, buffer->FirstBlock(), 10), Pattern(1400, 3));
    EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
    file->Close();
    // The blocks the cut commit wrote are as it left them.
    const std::vector<std::uint8_t> after = ReadBytes(path_);
    for (const int n : {4, 5}) {
      if (std::find(chain.begin(), chain.end(), n) != chain.end()) continue;
      EXPECT_TRUE(std::equal(damaged.begin() + Block(n), damaged.begin() + Block(n + 1),
                             after.begin() + Block(n)))
          << "block " << n;
    }
  }
}

// A value whose blocks lie around such a block reads whole (whatever the
// reads of neighbouring blocks take in); only the block itself raises.
TEST_F(BlobFreeChainDamage, AValueReadsBesideABlockACutCommitLeft) {
  Damage([](std::vector<std::uint8_t>& b) {
    // The value runs 1 -> 2 -> 4; block 3, taken from the free chain by
    // the cut commit, links to a block it appended past the count.
    std::copy(b.begin() + Block(3), b.begin() + Block(4), b.begin() + Block(4));
    le::StoreI32(&b[Block(4) + 0], 2);
    le::StoreI32(&b[Block(2) + 4], 4);
    le::StoreI32(&b[Block(3) + 0], 0);
    le::StoreI32(&b[Block(3) + 4], 7);
    le::Store16(&b[Block(3) + 8], 300);
    le::StoreI32(&b[Block(3) + 10], 9);
    le::StoreI32(&b[Block(3) + 14], 300);
    le::StoreI32(&b[Block(5) + 4], 3);  // the free chain 5 -> 3
  });
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
  TBlock* block = nullptr;
  EXPECT_EQ(EngineErrorOf([&] { file->GetBlock(nullptr, 3, block); }), KORVEL_MEMOCORRUPT);
  file->Close();
}

TEST_F(BlobFreeChainDamage, AWriteThatFailsTakingBlocksCanBeRepeated) {
  Damage([](auto& b) { le::StoreI32(&b[Block(4) + 4], 2); });  // 5 -> 4 -> live block 2
  auto file = NewFile();
  file->Open();
  const BlobFileImage before = ImageOf(*file);
  auto buffer = Buffer();
  buffer->SetValue(Pattern(1400, 3));
  EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, 9); }), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(buffer->FirstBlock(), 0);
  EXPECT_EQ(buffer->BlobID(), 0);
  EXPECT_EQ(ImageOf(*file), before);
  // Once the free chain is mended the same write goes through.
  TBlock* block = nullptr;
  ASSERT_TRUE(file->GetBlock(nullptr, 4, block));
  block->SetNextBlock(0);
  file->ReleaseBlock(block);
  file->WriteBlobChain(*buffer, 9);
  EXPECT_EQ(buffer->FirstBlock(), 5);
  EXPECT_EQ(buffer->BlobID(), 9);
  EXPECT_EQ(file->GetBufferCount(), 6);
  EXPECT_TRUE(FreeChain(*file).empty());
  EXPECT_EQ(ReadValue(*file, 5, 9), Pattern(1400, 3));
  EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
  file->Close();
}

TEST_F(BlobFreeChainDamage, ADamagedOldChainIsLeftAsItWasByAFailedWriteOrFree) {
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  } cases[] = {
      {"last block of another value", [](auto& b) { le::StoreI32(&b[Block(3) + 10], 99); }},
      {"last block free", [](auto& b) { le::Store16(&b[Block(3) + 8], 0); }},
      {"link back to the first block", [](auto& b) { le::StoreI32(&b[Block(2) + 4], 1); }},
      {"link into the free chain", [](auto& b) { le::StoreI32(&b[Block(3) + 4], 4); }},
  };
  // New values of no blocks (the chain is freed), one block (shrink) and
  // four blocks (grow), under the same id and a new one; then a plain free.
  for (const auto& c : cases) {
    Damage(c.damage);
    for (const std::size_t size : {0, 300, 1800}) {
      for (const std::int32_t id : {7, 10}) {
        SCOPED_TRACE(std::string(c.what) + ", size " + std::to_string(size) + ", id " +
                     std::to_string(id));
        auto file = NewFile();
        file->Open();
        const BlobFileImage before = ImageOf(*file);
        auto buffer = Buffer();
        buffer->SetReference({1, 7});
        buffer->SetValue(Pattern(size, 4));
        EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, id); }), KORVEL_MEMOCORRUPT);
        EXPECT_EQ(buffer->Reference(), (BlobReference{1, 7}));
        EXPECT_EQ(ImageOf(*file), before);
        EXPECT_FALSE(file->HasDirtyBuffers());
        file->DiscardBuffers();
        file->Close();
      }
    }
    SCOPED_TRACE(c.what);
    auto file = NewFile();
    file->Open();
    const BlobFileImage before = ImageOf(*file);
    EXPECT_EQ(EngineErrorOf([&] { file->FreeBlocks(1, 7); }), KORVEL_MEMOCORRUPT);
    EXPECT_EQ(ImageOf(*file), before);
    file->DiscardBuffers();
    file->Close();
  }
}

// ---------------------------------------------------------------------------
// Randomized model

// Several values are written, grown, shrunk, emptied and freed at random,
// under new ids and their own, with and without compression; now and then
// a write through a stale reference must fail and change nothing. After
// every step each value reads back as the model holds it, its chain is
// well linked, and every block of the file lies on exactly one value's
// chain or on the free chain.
TEST_F(BlobFileTest, RandomOperationsKeepEveryBlockOnExactlyOneChain) {
  for (const std::int32_t blockSize : {64, 512}) {
    SCOPED_TRACE("block size " + std::to_string(blockSize));
    table_.blockSize = blockSize;
    struct Stored {
      std::int32_t first = 0;
      std::int32_t id = 0;
      std::vector<std::uint8_t> value;  // plain
    };
    std::map<int, Stored> model;
    const auto level = [](int key) -> std::uint8_t { return key % 3 == 0 ? 6 : 0; };
    std::mt19937 random(static_cast<std::uint32_t>(7 + blockSize));
    std::int32_t nextId = 1;
    auto file = CreateFile();
    const std::int64_t payload = file->Payload();
    for (int step = 0; step < 500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int key = static_cast<int>(random() % 8);
      Stored& stored = model[key];
      auto buffer = Buffer(level(key));
      buffer->SetReference({stored.first, stored.id});
      const int op = static_cast<int>(random() % 12);
      if (op == 0) {
        file->FreeBlobChain(*buffer);
        EXPECT_EQ(buffer->FirstBlock(), 0);
        stored.first = 0;
        stored.value.clear();
      } else if (op == 1) {
        // A reference the file does not back: a block in range under an id
        // no value ever had.
        if (file->GetBufferCount() == 0) continue;
        const BlobFileImage before = ImageOf(*file);
        buffer->SetReference(
            {static_cast<std::int32_t>(1 + random() % file->GetBufferCount()), 1000000 + step});
        buffer->SetValue(Pattern(random() % 800, static_cast<std::uint32_t>(step)));
        EXPECT_EQ(EngineErrorOf([&] { file->WriteBlobChain(*buffer, nextId); }),
                  KORVEL_MEMOCORRUPT);
        ASSERT_EQ(ImageOf(*file), before);
      } else {
        // Grow or shrink around block boundaries, or anything up to 12 blocks.
        const std::int64_t near[] = {0,           1,           payload - 1,    payload,
                                     payload + 1, 2 * payload, 3 * payload + 7};
        std::size_t size = random() % 2 ? static_cast<std::size_t>(near[random() % 7])
                                        : static_cast<std::size_t>(random() % (12 * payload));
        // Compressible or not.
        std::vector<std::uint8_t> value = Pattern(size, static_cast<std::uint32_t>(step));
        if (random() % 2) {
          for (std::size_t i = 0; i < value.size(); ++i) value[i] = "kayak"[i % 5];
        }
        buffer->SetValue(value);
        const std::int32_t id = random() % 3 == 0 && stored.id != 0 ? stored.id : nextId++;
        file->WriteBlobChain(*buffer, id);
        EXPECT_EQ(buffer->BlobID(), id);
        EXPECT_EQ(buffer->FirstBlock() == 0, value.empty());
        EXPECT_EQ(buffer->Value(), value);
        stored.first = buffer->FirstBlock();
        stored.id = id;
        stored.value = value;
      }
      file->ApplyDeferredFrees();
      if (step % 97 == 96) {
        file->Close();
        file->Open();
      }

      // Every block belongs to exactly one chain.
      const std::int32_t count = file->GetBufferCount();
      std::vector<int> owner(static_cast<std::size_t>(count) + 1, 0);
      for (const auto& [k, entry] : model) {
        if (entry.first == 0) continue;
        ASSERT_EQ(ReadValue(*file, entry.first, entry.id, level(k)), entry.value) << "key " << k;
        const BlobBlockHeader head = BlockHeader(*file, entry.first);
        const std::int64_t total = head.BlobSize;
        ASSERT_GT(total, 0);
        std::int64_t left = total;
        std::int32_t prior = 0;
        for (std::int32_t block = entry.first; block != 0;) {
          ASSERT_TRUE(block >= 1 && block <= count);
          ASSERT_EQ(owner[static_cast<std::size_t>(block)], 0) << "block " << block;
          owner[static_cast<std::size_t>(block)] = k + 1;
          const BlobBlockHeader header = BlockHeader(*file, block);
          ASSERT_EQ(header.BlobID, entry.id);
          ASSERT_EQ(header.PriorBlock, prior);
          ASSERT_EQ(header.BlobSize, block == entry.first ? total : 0);
          ASSERT_EQ(header.UsedBytes, std::min(left, payload));
          left -= header.UsedBytes;
          prior = block;
          block = header.NextBlock;
        }
        ASSERT_EQ(left, 0);
      }
      std::int32_t free = file->GetHeader().Prefix.FreeChainHead;
      for (std::int32_t walked = 0; free != 0; ++walked) {
        ASSERT_TRUE(free >= 1 && free <= count && walked < count);
        ASSERT_EQ(owner[static_cast<std::size_t>(free)], 0) << "free block " << free;
        owner[static_cast<std::size_t>(free)] = -1;
        const BlobBlockHeader header = BlockHeader(*file, free);
        ASSERT_EQ(header.UsedBytes, 0);
        free = header.NextBlock;
      }
      for (std::int32_t n = 1; n <= count; ++n) {
        ASSERT_NE(owner[static_cast<std::size_t>(n)], 0) << "block " << n << " is on no chain";
      }
    }
    file->Close();
  }
  table_.blockSize = 512;
}

// ---------------------------------------------------------------------------
// Corrupted files

TEST_F(BlobFileTest, CorruptedHeadersRaiseOnOpen) {
  {
    auto file = CreateFile();
    auto buffer = Buffer();
    buffer->SetValue(Pattern(1000, 1));
    file->WriteBlobChain(*buffer, 7);
    file->Close();
  }
  const std::vector<std::uint8_t> good = ReadBytes(path_);
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ErrorCode expected;
  } cases[] = {
      {"version 5", [](auto& b) { b[8] = 5; }, KORVEL_OLDVERSION},
      {"version 7", [](auto& b) { b[8] = 7; }, KORVEL_BADSIGNATURE},
      {"version 255", [](auto& b) { b[8] = 255; }, KORVEL_BADSIGNATURE},
      {"digest", [](auto& b) { b[24] ^= 0x80; }, KORVEL_BADSIGNATURE},
      {"next block 0", [](auto& b) { le::StoreI32(&b[29], 0); }, KORVEL_HEADERCORRUPT},
      {"next block negative", [](auto& b) { le::StoreI32(&b[29], -100); }, KORVEL_HEADERCORRUPT},
      {"more blocks than the file", [](auto& b) { le::StoreI32(&b[29], 5); }, KORVEL_HEADERCORRUPT},
      {"next block huge", [](auto& b) { le::StoreI32(&b[29], 0x7FFFFFFF); }, KORVEL_HEADERCORRUPT},
      {"free head beyond", [](auto& b) { le::StoreI32(&b[25], 4); }, KORVEL_HEADERCORRUPT},
      {"free head negative", [](auto& b) { le::StoreI32(&b[25], -1); }, KORVEL_HEADERCORRUPT},
      {"cut inside the header", [](auto& b) { b.resize(300); }, KORVEL_READERR},
      {"empty file", [](auto& b) { b.clear(); }, KORVEL_READERR},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    WriteBytes(path_, bytes);
    auto file = NewFile();
    EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), c.expected) << c.what;
    EXPECT_FALSE(file->IsOpen()) << c.what;
  }
  WriteBytes(path_, good);
  for (std::int32_t size : {0, 18, 63, 65537, -512}) {
    table_.blockSize = size;
    auto file = NewFile();
    EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT) << size;
    EXPECT_EQ(EngineErrorOf([&] { file->CreateFile(); }), KORVEL_BLOBLIMIT) << size;
  }
  table_.blockSize = 512;
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(1000, 1));
  file->Close();
}

TEST_F(BlobFileTest, RepairCutsAPartialBlockAndFixesTheCount) {
  {
    auto file = CreateFile();
    auto buffer = Buffer();
    buffer->SetValue(Pattern(900, 1));
    file->WriteBlobChain(*buffer, 7);
    file->Close();
  }
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  bytes.resize(512 + 2 * 512 + 256);  // 2.5 blocks
  le::StoreI32(&bytes[29], 6);        // claims 5 blocks
  le::StoreI32(&bytes[25], 5);        // free head on a block that is not there
  WriteBytes(path_, bytes);

  auto file = NewFile();
  EXPECT_EQ(EngineErrorOf([&] { file->Open(); }), KORVEL_HEADERCORRUPT);
  file->OpenForRepair();
  EXPECT_FALSE(file->RepairFile(&table_, true));
  EXPECT_EQ(table_.log,
            (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                      "Physical BLOB block count not correct",
                                      "Invalid free BLOB block pointer in header"}));
  EXPECT_EQ(file->GetSize(), 512 + 2 * 512 + 256);  // verify only: nothing changed
  EXPECT_EQ(file->GetBufferCount(), 5);
  table_.log.clear();
  EXPECT_FALSE(file->RepairFile(&table_, false));
  EXPECT_EQ(table_.log, (std::vector<std::string>{
                            "BLOB blocks not aligned on even block size boundaries, error fixed",
                            "Physical BLOB block count not correct, error fixed",
                            "Invalid free BLOB block pointer in header, error fixed"}));
  EXPECT_EQ(file->GetSize(), 512 + 2 * 512);
  EXPECT_EQ(file->GetHeader().Prefix.NextNumber, 3);
  EXPECT_EQ(file->GetHeader().Prefix.FreeChainHead, 0);
  file->VerifyHeader();
  EXPECT_TRUE(file->RepairFile(&table_, true));
  file->Close();
  file->Open();
  EXPECT_EQ(ReadValue(*file, 1, 7), Pattern(900, 1));
  file->Close();
}

TEST_F(BlobFileTest, VerifyHeaderRefusesABadFreeHead) {
  CreateFile()->Close();
  std::vector<std::uint8_t> bytes = ReadBytes(path_);
  le::StoreI32(&bytes[25], 1);
  WriteBytes(path_, bytes);
  auto file = NewFile();
  file->OpenForRepair();
  EXPECT_EQ(EngineErrorOf([&] { file->VerifyHeader(); }), KORVEL_HEADERCORRUPT);
  file->Close();
}

// ---------------------------------------------------------------------------
// Durability, encryption, header life

TEST_F(BlobFileTest, BlocksReachTheDiskBeforeTheHeader) {
  CreateFile()->Close();
  for (bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    RecordingFile disk(engine_, ReadBytes(path_));
    table_.forceFlush = force;
    TBlobFile file(engine_, table_, table_);
    file.OpenShared(disk, false);
    file.Open();
    auto buffer = Buffer();
    buffer->SetValue(Pattern(1200, 3));
    file.WriteBlobChain(*buffer, 5);
    disk.Events().clear();
    file.WriteDirtyBuffers(false);
    file.WriteHeader(false);
    const auto& events = disk.Events();
    auto header = std::find_if(events.begin(), events.end(),
                               [](const auto& e) { return e.kind == 'w' && e.offset == 0; });
    ASSERT_NE(header, events.end());
    ASSERT_NE(header, events.begin());
    EXPECT_TRUE(std::any_of(events.begin(), header,
                            [](const auto& e) { return e.kind == 'w' && e.offset >= 512; }));
    for (auto e = header + 1; e != events.end(); ++e) EXPECT_EQ(e->kind, 'f');
    if (force) {
      EXPECT_EQ((header - 1)->kind, 'f');
      EXPECT_EQ(events.back().kind, 'f');
    } else {
      EXPECT_TRUE(
          std::none_of(events.begin(), events.end(), [](const auto& e) { return e.kind == 'f'; }));
    }
    file.Close();
  }
}

TEST_F(BlobFileTest, EncryptedValuesRoundTrip) {
  table_.SetPassword("secret");
  const std::vector<std::uint8_t> value(1500, 'Q');
  {
    auto file = CreateFile();
    auto buffer = Buffer();
    buffer->SetValue(value);
    file->WriteBlobChain(*buffer, 4);
    file->Close();
  }
  const std::vector<std::uint8_t> bytes = ReadBytes(path_);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find(std::string(64, 'Q')), std::string::npos);
  auto file = NewFile();
  file->Open();
  EXPECT_EQ(ReadValue(*file, 1, 4), value);
  file->Close();
}

TEST_F(BlobFileTest, HeaderCounterFreeBlocksAndEmptyFile) {
  auto writer = CreateFile();
  writer->Close();  // a created file is open exclusively
  writer->Open();
  auto buffer = Buffer();
  buffer->SetValue(Pattern(1000, 1));
  writer->WriteBlobChain(*buffer, 1);
  writer->WriteDirtyBuffers(false);
  writer->WriteHeader(false);
  auto reader = NewFile();
  reader->Open();
  EXPECT_FALSE(reader->HeaderChanged());
  writer->SetFreeBlock(4);  // the next block number: still empty
  EXPECT_FALSE(writer->HeaderIsChanged());
  writer->SetFreeBlock(2);
  EXPECT_TRUE(writer->IsValidBlock(3));
  EXPECT_FALSE(writer->IsValidBlock(4));
  writer->WriteHeader(false);
  EXPECT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->GetFreeBlock(), 2);
  reader->Close();
  writer->EmptyFile();
  EXPECT_EQ(writer->GetBufferCount(), 0);
  EXPECT_EQ(writer->GetFreeBlock(), 1);
  writer->Close();
  EXPECT_EQ(ReadBytes(path_).size(), 512u);
}

TEST_F(BlobFileTest, RemoteHeaderIsChecked) {
  auto file = NewFile();
  table_file_test::FakeReply reply;
  BlobFileHeader header = NewBlobFileHeader(engine_.SignatureDigest());
  header.Prefix.NextNumber = 10;
  header.Prefix.FreeChainHead = 4;
  std::vector<std::uint8_t> image(512);
  header.Encode(image.data());
  reply.params = {image};
  file->ReadRemoteInfo(reply);
  EXPECT_EQ(file->GetBufferCount(), 9);
  EXPECT_EQ(file->GetFreeBlock(), 4);
  header.Prefix.FreeChainHead = 10;
  header.Encode(image.data());
  table_file_test::FakeReply bad;
  bad.params = {image};
  EXPECT_EQ(EngineErrorOf([&] { file->ReadRemoteInfo(bad); }), KORVEL_HEADERCORRUPT);
  table_file_test::FakeReply shortReply;
  shortReply.params = {std::vector<std::uint8_t>(100)};
  EXPECT_EQ(EngineErrorOf([&] { file->ReadRemoteInfo(shortReply); }), KORVEL_HEADERCORRUPT);
}

// ---------------------------------------------------------------------------
// Damaged files opened for repair: the header's block count is not checked
// against the file, so every walk must be bounded by the blocks the file
// really holds.

// A 640-byte file: the header, claiming 2^31 - 2 blocks, and two 64-byte
// blocks of value 7 linked to each other (1 -> 2 -> 1), block 1 claiming a
// total of `total` bytes.
std::vector<std::uint8_t> TwoBlockCycleFile(std::int32_t total) {
  std::vector<std::uint8_t> bytes(512 + 2 * 64, 0);
  BlobFileHeader header = NewBlobFileHeader(kDefaultSignatureDigest);
  header.Prefix.NextNumber = std::numeric_limits<std::int32_t>::max();
  header.Encode(bytes.data());
  const BlobBlockHeader first{2, 2, 46, 7, total};
  const BlobBlockHeader second{1, 1, 46, 7, 0};
  first.Encode(bytes.data() + 512);
  second.Encode(bytes.data() + 512 + 64);
  for (std::size_t i = 512 + 18; i < 512 + 64; ++i) bytes[i] = 0xA1;
  for (std::size_t i = 512 + 64 + 18; i < bytes.size(); ++i) bytes[i] = 0xB2;
  return bytes;
}

TEST_F(BlobFileTest, ChainWalksOverADamagedRepairOpenStayBounded) {
  table_.blockSize = 64;
  struct Case {
    const char* what;
    std::int32_t total;
  };
  const Case cases[] = {
      {"a total near 2 GB around a two-block cycle", std::numeric_limits<std::int32_t>::max()},
      {"a total three blocks long around the cycle", 3 * 46},
      {"a total one byte beyond the two blocks", 2 * 46 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path_, TwoBlockCycleFile(c.total));
    auto file = NewFile();
    file->OpenForRepair();
    ASSERT_EQ(file->GetBufferCount(), std::numeric_limits<std::int32_t>::max() - 1);
    file->ResetStatistics();
    auto buffer = Buffer();
    buffer->SetFirstBlock(1);
    buffer->SetBlobID(7);
    EXPECT_EQ(EngineErrorOf([&] { (void)file->ReadBlobChain(nullptr, *buffer); }),
              KORVEL_MEMOCORRUPT);
    // Bounded by the file: a few block requests, and no more memory than
    // the two blocks carry.
    EXPECT_LE(file->Statistics().Requests, 4u);
    EXPECT_LE(buffer->Value().capacity(), 2u * 64u);
    EXPECT_EQ(EngineErrorOf([&] { file->FreeBlocks(1, 7); }), KORVEL_MEMOCORRUPT);
    EXPECT_LE(file->Statistics().Requests, 8u);
    file->Close();
  }
}

// ---------------------------------------------------------------------------
// BLOB buffers

TEST(BlobBuffer, IsAHandleWithSizeReferencesAndSavedCopy) {
  auto buffer = std::make_unique<TBlobBuffer>();
  const std::uint32_t id = buffer->Id();
  EXPECT_TRUE(buffer->IsValid());
  EXPECT_EQ(TSafeObject::FromIdAs<TBlobBuffer>(id), buffer.get());
  EXPECT_EQ(buffer->Size(), 0);
  EXPECT_FALSE(buffer->Modified());
  buffer->SetSize(0);
  EXPECT_FALSE(buffer->Modified());  // same size: no change
  buffer->SetValue(std::vector<std::uint8_t>{1, 2, 3});
  buffer->SaveOriginal();
  buffer->SetModified(false);
  buffer->SetSize(5);
  EXPECT_TRUE(buffer->Modified());
  EXPECT_EQ(buffer->Value(), (std::vector<std::uint8_t>{1, 2, 3, 0, 0}));
  buffer->SetSize(2);
  EXPECT_EQ(buffer->Value(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(buffer->Original(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(EngineErrorOf([&] { buffer->SetSize(-1); }), KORVEL_INVALIDBLOBLEN);
  buffer->ReleaseReference();
  EXPECT_EQ(buffer->RefCount(), 0);
  buffer->AddReference();
  buffer->AddReference();
  buffer->ReleaseReference();
  EXPECT_EQ(buffer->RefCount(), 1);
  buffer.reset();
  EXPECT_EQ(TSafeObject::FromId(id), nullptr);
}

}  // namespace
}  // namespace korvel
