// Writes the fuzz targets' seed inputs, each made by the engine itself:
//   fuzz_seeds <out>
// fills <out>/<target>/ for every target with sample tables (data, index and
// BLOB files in each page size, packing mode and block size, plain and
// encrypted), their pages, server replies made of their headers, compressed
// copies, zlib streams, and texts and trees for the parsers. Files that already exist
// are overwritten; nothing else in <out> is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/compression.h"
#include "foundation/error_codes.h"
#include "fuzz/expression_tree_input.h"
#include "fuzz/fuzz_tables.h"
#include "fuzz/parser_seeds.h"
#include "fuzz/record_stream_seeds.h"
#include "fuzz/reply_seeds.h"
#include "fuzz/text_parse_input.h"
#include "sql/tests/statement_cases.h"
#include "storage/engine/engine_error.h"
#include "storage/io/compressed_copy.h"
#include "storage/io/file_registry.h"
#include "storage/table/index_file.h"

namespace {

using namespace korvel;
using namespace korvel::fuzz;

using Bytes = std::vector<std::uint8_t>;

// ByName0..ByName3 and ByCode.
constexpr std::uint32_t kSampleSecondaryCount = 5;

// Root of all seed paths. main sets it from argv[1] before the first writer runs, and Save reads
// it on each call.
std::string outDir;
// Counts completed Save calls, so a name saved twice in one run would count twice.
int written = 0;

// The mkdir result is ignored because the directory often exists already. If it really could not
// be made, opening the file below fails instead.
void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = outDir + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  // A stream that failed to open stays in its failed state through this write, so the single test
  // below covers the open as well.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
  ++written;
}

// Puts a target's parameter bytes in front of the body, in the order the target reads them from
// the start of its input.
Bytes Prefixed(std::initializer_list<std::uint8_t> head, const Bytes& body) {
  Bytes out(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A server's reply for each file: the header, the data file's password (for
// servers that send it) and descriptors, the index file's used slots and the
// full-text slot.
Bytes DataReply(const Bytes& image, std::int32_t fieldCount, bool withPassword) {
  Bytes reply;
  // The header comes first, then the password if there is one, then the descriptors. The order
  // matters because the parameters carry no names here.
  AppendReplyParam(reply, image.data(), kTableFileHeaderSize);
  const std::string password = kPassword;
  if (withPassword) {
    AppendReplyParam(reply, reinterpret_cast<const std::uint8_t*>(password.data()),
                     password.size());
  }
  // Descriptors lie back to back behind the header. With the 512-byte header and 768-byte
  // descriptors that table_header_fuzz reads, field 2 starts at 512 + 2 * 768 = 2048. The image
  // must hold fieldCount of them.
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    AppendReplyParam(reply, image.data() + kTableFileHeaderSize + i * kFieldDescriptorSize,
                     kFieldDescriptorSize);
  }
  return reply;
}

// Slots 0 through secondaryCount are sent, both ends included, so a count of 5 gives eight
// parameters: the header, six slots and the full-text slot.
Bytes IndexReply(const Bytes& image, std::uint32_t secondaryCount) {
  Bytes reply;
  AppendReplyParam(reply, image.data(), kTableFileHeaderSize);
  // Finds a descriptor by its slot number, not by its place in the reply, so the unused slots
  // before the full-text slot are simply passed over.
  auto slot = [&](std::uint32_t s) {
    AppendReplyParam(reply, image.data() + kTableFileHeaderSize + s * kIndexDescriptorSize,
                     kIndexDescriptorSize);
  };
  for (std::uint32_t s = 0; s <= secondaryCount; ++s) slot(s);
  slot(kFullTextSlot);
  return reply;
}

// Every page of a plain index image with the parameter bytes of
// index_page_fuzz for the slot whose tree holds it.
void SavePages(const std::string& dir, const std::string& stem, std::int32_t pageSizeIndex,
               const Bytes& image) {
  // The page size must be the one the table was written with. The block size is a fixed 512, as
  // this function reads no blocks.
  TableContext table(kPageSizes[pageSizeIndex], 512, false);
  TIndexFile file(Engine(), table, table);
  // The file on disk supplies the slot parameters and root pages, while `image` supplies the page
  // bytes. Both must come from the same table, so WriteSampleTable has to run first with this
  // directory and stem.
  file.SetFileName(dir + "/" + stem + ".idx");
  file.Open();
  const std::uint32_t pageSize = file.PageSize();
  // Finds the shift that turns 1024 into the page size, for example 2 for 4096. The loop relies on
  // the page size being 1024 times a power of two.
  std::uint8_t sizeByte = 0;
  while ((1024u << sizeByte) != pageSize) ++sizeByte;
  std::vector<std::uint8_t> slots;
  for (std::uint8_t s = 0; s <= file.GetSecondaryCount(); ++s) slots.push_back(s);
  slots.push_back(kFullTextSlot);
  for (std::uint8_t slot : slots) {
    const IndexPageParams params = file.PageParams(slot);
    // The key size is saved as KeySize - 1 in one byte. A size of 0 would wrap to 255, so such
    // slots are left out, as are keys longer than 120 bytes.
    if (params.KeySize == 0 || params.KeySize > 120) continue;
    const std::int32_t root = file.GetRootPage(slot);
    // Takes up to three consecutive page numbers from the root. Pages count from 1, so a root of 0
    // or less ends the loop before anything is saved.
    for (std::int32_t n = root; n < root + 3 && n >= 1; ++n) {
      // Page n starts n - 1 pages after the first buffer; with 4096-byte pages, page 3 lies 8192
      // bytes behind it. The product is computed in size_t.
      const std::size_t at = kIndexFirstBufferOffset + (n - 1) * std::size_t{pageSize};
      // The numbers after the root may run past the last page of the file, and those are skipped.
      if (at + pageSize > image.size()) continue;
      Bytes page(image.begin() + static_cast<std::ptrdiff_t>(at),
                 image.begin() + static_cast<std::ptrdiff_t>(at + pageSize));
      // Bit 0 carries Unique and bit 1 NoKeyCounts, so a slot with both gives 3.
      const std::uint8_t flags =
          static_cast<std::uint8_t>((params.Unique ? 1 : 0) | (params.NoKeyCounts ? 2 : 0));
      // Slot and page are part of the name because one page can be saved for several slots with
      // different parameters.
      Save("index_page_fuzz", stem + "_slot" + std::to_string(slot) + "_page" + std::to_string(n),
           Prefixed({sizeByte, static_cast<std::uint8_t>(params.KeySize - 1), flags,
                     params.Compression},
                    page));
    }
  }
  file.Close();
}

// Returns the whole file or nothing. A failed open, an empty file and a short read all give an
// empty vector, so callers cannot tell them apart.
Bytes ReadRegistered(TFileRegistry& registry, const std::string& name) {
  bool readOnly = true;
  bool fileIsReadOnly = false;
  TBaseFile* file = nullptr;
  const std::int32_t id = registry.OpenFile(name, false, false, false, readOnly, fileIsReadOnly,
                                            file);
  // Ids of opened files are positive; with no id there is nothing to close.
  if (id <= 0) return {};
  Bytes bytes(static_cast<std::size_t>(file->GetSize()));
  // An empty file skips the read, since there are no bytes to ask for.
  if (!bytes.empty() &&
      file->ReadFileAt(id, 0, bytes.data(), static_cast<std::int32_t>(bytes.size())) !=
          static_cast<std::int32_t>(bytes.size())) {
    // A partly filled buffer would look like a complete copy, so it is dropped.
    bytes.clear();
  }
  (void)registry.CloseFile(file, id);
  return bytes;
}

// A compressed copy of `source` at the level, as CopyToFile writes it.
Bytes CompressedCopy(const Bytes& source, std::int32_t level) {
  TFileRegistry& registry = GetFileRegistry(Engine(), true);
  TBaseFile* file = nullptr;
  // Both names are the same on every call, which is why both files are deleted at the end: the
  // next call creates them again.
  const std::int32_t id = registry.CreateFile("Memory\\seed.src", false, false, file);
  if (id <= 0) return {};
  // An empty source still goes through the copy as a file of no bytes, which the "empty" seed
  // needs.
  if (!source.empty()) {
    (void)file->WriteFile(id, source.data(), static_cast<std::int32_t>(source.size()));
  }
  (void)CopyToFile(Engine(), *file, id, 10, nullptr, nullptr, level, "Memory\\seed.cpy", true);
  (void)registry.CloseFile(file, id);
  // The copy is read back before it is deleted, and only after the source handle has been closed.
  Bytes copy = ReadRegistered(registry, "Memory\\seed.cpy");
  (void)registry.DeleteFile("Memory\\seed.cpy");
  (void)registry.DeleteFile("Memory\\seed.src");
  return copy;
}

// States the uncompressed size in front of the copy as three bytes, highest first: 200000 is
// 0x030D40 and gives 03 0D 40. Sources must stay below 16 MiB, or the upper bits are lost.
Bytes StatedCopy(const Bytes& source, const Bytes& copy) {
  const std::size_t n = source.size();
  return Prefixed({static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)},
                  copy);
}

// `work` receives the table files themselves, while the seeds cut from them go through Save. Each
// stem is used once, so no table replaces another.
void WriteTableSeeds(const std::string& work) {
  // Plain tables: every page size, every block size, values plain and
  // compressed.
  for (std::int32_t p = 0; p < 4; ++p) {
    SampleOptions options;
    options.pageSizeIndex = p;
    // One index drives both sizes, so four tables cover every page size and every block size
    // without all sixteen pairs. For p = 3 the table has 18 records, 6 keys per leaf and
    // compressed values.
    options.blockSizeIndex = p;
    options.compressedBlobs = (p % 2) == 1;
    options.records = 6 + 4 * p;
    options.keysPerLeaf = 3 + p;
    const std::string stem = "plain" + std::to_string(p);
    const SampleImages images = WriteSampleTable(work, stem, options);
    // blob_file_fuzz gets the block size index and the compression flag in a single byte.
    const std::uint8_t blobByte =
        static_cast<std::uint8_t>(p | (options.compressedBlobs ? kCompressedBlobBit : 0));
    Save("data_file_fuzz", stem, images.data);
    Save("table_header_fuzz", stem, images.data);
    Save("index_file_fuzz", stem, Prefixed({static_cast<std::uint8_t>(p)}, images.index));
    Save("blob_file_fuzz", stem, Prefixed({blobByte}, images.blob));
    // Reads the .idx file that WriteSampleTable has just left in `work`.
    SavePages(work, stem, p, images.index);

    const std::int32_t fieldCount = static_cast<std::int32_t>(SampleFields().size());
    // Bits 0-1 hold the page size index, bits 2-3 the block size index and bit 4 the compression
    // flag. For p = 3 that is 3 + 12 + 16 = 31.
    const std::uint8_t sizes = static_cast<std::uint8_t>(p | (p << 2) |
                                                         (options.compressedBlobs ? 0x10 : 0));
    // The low bits of the first byte name the file: 0 data, 1 index, 2 BLOB. The top bit is set
    // when the reply includes the password.
    Save("remote_info_fuzz", stem + "_data",
         Prefixed({0x80, sizes}, DataReply(images.data, fieldCount, true)));
    Save("remote_info_fuzz", stem + "_data_old",
         Prefixed({0x00, sizes}, DataReply(images.data, fieldCount, false)));
    Save("remote_info_fuzz", stem + "_index",
         Prefixed({0x01, sizes}, IndexReply(images.index, kSampleSecondaryCount)));
    // A BLOB file has no descriptors to send, so its reply is the header alone.
    Bytes blobReply;
    AppendReplyParam(blobReply, images.blob.data(), kTableFileHeaderSize);
    Save("remote_info_fuzz", stem + "_blob", Prefixed({0x02, sizes}, blobReply));

    // Values as the BLOB file stores them and whole files, compressed.
    Save("inflate_fuzz", stem + "_data", DeflateBuffer(images.data.data(), images.data.size(), 6));
    // The level rises with the table: 1, 3, 5 and 7.
    Save("compressed_copy_fuzz", stem + "_index",
         StatedCopy(images.index, CompressedCopy(images.index, 1 + 2 * p)));
  }

  // Encrypted tables through the real cipher.
  for (std::int32_t p = 0; p < 2; ++p) {
    SampleOptions options;
    options.pageSizeIndex = p;
    // Uses block size indexes 2 and 3 beside page size indexes 0 and 1, pairs that the plain
    // tables do not have.
    options.blockSizeIndex = 2 + p;
    options.compressedBlobs = p == 1;
    options.encrypted = true;
    const std::string stem = "enc" + std::to_string(p);
    const SampleImages images = WriteSampleTable(work, stem, options);
    const std::uint8_t sizes = static_cast<std::uint8_t>(
        options.pageSizeIndex | (options.blockSizeIndex << 2) | (options.compressedBlobs ? 0x10 : 0));
    // The first byte picks the file as in the replies, and `sizes` is packed the same way; for p =
    // 1 it is 1 + 12 + 16 = 29.
    Save("encrypted_table_fuzz", stem + "_data", Prefixed({0, sizes}, images.data));
    Save("encrypted_table_fuzz", stem + "_index", Prefixed({1, sizes}, images.index));
    Save("encrypted_table_fuzz", stem + "_blob", Prefixed({2, sizes}, images.blob));
  }

  // Re-reads: the table the target opens first (its own), and later states
  // of it with more records, keys and values.
  for (std::int32_t v = 0; v < 2; ++v) {
    // Starts from the options table_reread_fuzz uses for its own base table. With v = 0 the
    // settings are equal; v = 1 adds five records and one key per leaf.
    SampleOptions options = RereadBaseOptions();
    options.records += 5 * v;
    options.keysPerLeaf += v;
    const std::string stem = "reread" + std::to_string(v);
    const SampleImages images = WriteSampleTable(work, stem, options);
    Save("table_reread_fuzz", stem + "_data", Prefixed({0}, images.data));
    Save("table_reread_fuzz", stem + "_index", Prefixed({1}, images.index));
    Save("table_reread_fuzz", stem + "_blob", Prefixed({2}, images.blob));
  }
}

void WriteStreamSeeds() {
  const std::string text =
      "Claim 1001 for 250.00, seen 2024-01-31; claim 1002 for 99.95, seen 2024-02-01.";
  // Forty copies of the 78-byte text give 3120 bytes with long repeats, which the levels above 0
  // can shorten and level 0 only stores.
  Bytes repeated;
  for (int i = 0; i < 40; ++i) repeated.insert(repeated.end(), text.begin(), text.end());
  for (int level : {0, 1, 6, 9}) {
    Save("inflate_fuzz", "text_level" + std::to_string(level),
         DeflateBuffer(repeated.data(), repeated.size(), level));
  }
  Save("inflate_fuzz", "empty", DeflateBuffer(nullptr, 0, 6));
  Bytes big(200000);
  // A fixed formula keeps the seed identical on every run. The product is shifted before it is cut
  // to a byte: i = 200 gives 40000 >> 7 = 312, stored as 56.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * i >> 7);
  for (int level : {0, 6}) {
    Save("compressed_copy_fuzz", "slices_level" + std::to_string(level),
         StatedCopy(big, CompressedCopy(big, level)));
  }
  Save("compressed_copy_fuzz", "text_level9", StatedCopy(repeated, CompressedCopy(repeated, 9)));
  Save("compressed_copy_fuzz", "empty", StatedCopy({}, CompressedCopy({}, 6)));
}

void WriteTextSeeds() {
  // Names follow the order of TextSeeds(), so a seed inserted in the middle renames those after
  // it.
  int n = 0;
  for (const TextSeed& seed : TextSeeds()) {
    Save("text_parse_fuzz", "text" + std::to_string(n++), EncodeTextInput(seed));
  }
}

// The statements of the SQL tests, well-formed and malformed, each placed
// at the start of a script (first byte 0).
void WriteStatementSeeds() {
  // Both loops below share this counter through the capture by reference. Malformed statements
  // continue the numbering and do not overwrite the well-formed ones.
  int n = 0;
  const auto save = [&n](const char* text) {
    Bytes bytes{0};
    for (const char* c = text; *c != 0; ++c) bytes.push_back(static_cast<std::uint8_t>(*c));
    Save("sql_statement_fuzz", "statement" + std::to_string(n++), bytes);
  };
  for (const auto& c : korvel::testing::ModelCases()) save(c.Text);
  for (const auto& c : korvel::testing::ErrorCases()) save(c.Text);
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage returns 2, and the failures handled below return 1, so a calling script can tell
  // them apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  // Must be set before any writer runs. The mkdir after it makes one level only, so the parent
  // directory has to exist.
  outDir = argv[1];
  ::mkdir(outDir.c_str(), 0755);
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char work[] = "/tmp/korvel-seeds-XXXXXX";
  if (::mkdtemp(work) == nullptr) return 1;
  try {
    WriteTableSeeds(work);
    WriteStreamSeeds();
    WriteTextSeeds();
    WriteStatementSeeds();
    // The seed module knows only names and bytes; the lambda ties them to the target's directory.
    WriteRecordStreamSeeds(
        [](const std::string& name, const Bytes& bytes) { Save("record_stream_fuzz", name, bytes); });
    WriteExpressionTreeSeeds(
        [](const std::string& name, const Bytes& bytes) { Save("expression_tree_fuzz", name, bytes); });
    WriteReplySeeds(
        [](const std::string& name, const Bytes& bytes) { Save("reply_decode_fuzz", name, bytes); });
    // These seeds serve several targets, so each call names its own, without the "_fuzz" suffix.
    WriteParserSeeds([](const std::string& target, const std::string& name, const Bytes& bytes) {
      Save(target + "_fuzz", name, bytes);
    });
    // The server's readers start from the smallest shapes they know: a
    // configuration image behind its file head, and a plain and an
    // enciphered frame of a bare header.
    Bytes config = {0x80, 0x68, 0xA6, 0, 0, 0, 0, 0, 0};
    // Adds 64 zero bytes behind the nine of the head, 73 in all.
    config.resize(config.size() + 64, 0);
    Save("config_file_fuzz", "head", config);
    // One selector byte, then a 32-byte header with no payload.
    Bytes frame(1 + 32, 0);
    // With the selector in front, this is byte 16 of the header. The value equals the header's own
    // length.
    frame[17] = 32;
    Save("server_frame_fuzz", "plain", frame);
    // server_frame_fuzz passes its cipher when bit 0 of this byte is set.
    frame[0] = 1;
    Save("server_frame_fuzz", "enciphered", frame);
  } catch (const EKORVELEngineError& error) {
    std::fprintf(stderr, "seed writer: %s\n", error.what());
    return 1;
  } catch (const ECompressionError& error) {
    std::fprintf(stderr, "seed writer: %s\n", error.what());
    return 1;
  }
  // Removes the sample tables; the seeds are under outDir. The path is the fixed template with
  // mkdtemp's characters filled in, so it contains no quote that could end the argument early.
  std::string cleanup = std::string("rm -rf '") + work + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  std::printf("%d seed files in %s\n", written, outDir.c_str());
  return 0;
}
