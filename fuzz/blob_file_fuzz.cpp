// A whole BLOB file as TBlobFile opens it: strictly, then for repair, with
// the header check, a verify-only repair and chain reads from its first
// blocks with the ids those blocks carry. The first input byte picks the
// table's block size and whether values are compressed (fuzz_tables.h).
// Every failure must be an engine error, and no chain walk may hang.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_tables.h"
#include "fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::fuzz;
  if (size < 1 || size > (1u << 20)) return 0;
  const std::uint8_t level = (data[0] & kCompressedBlobBit) != 0 ? 6 : 0;
  TableContext table(1024, kBlockSizes[data[0] % 4], false, level);
  for (bool strict : {true, false}) {
    InputFile input(Engine(), "input.blb", data + 1, size - 1);
    ExerciseBlobFile(table, level, input, strict);
  }
  return 0;
}
