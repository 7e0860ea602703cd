// Encrypted table files read through the real cipher of the table password:
// the data file (password check block, enciphered descriptors and records),
// the index file and the BLOB file (every header, descriptor, page and block
// enciphered). Byte 0 picks the file (0 data, 1 index, 2 BLOB); byte 1 the
// index page size (bits 0-1), the BLOB block size (bits 2-3) and compressed
// BLOB values (bit 4); the rest is the file. Seeds: encrypted tables the
// engine wrote with the same password (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_tables.h"
#include "fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::fuzz;
  if (size < 2 || size > (1u << 20)) return 0;
  const std::uint8_t sizes = data[1];
  const std::uint8_t level = (sizes & 0x10) != 0 ? 6 : 0;
  const std::uint8_t* file = data + 2;
  const std::size_t length = size - 2;
  switch (data[0] % 3) {
    case 0: {
      DataOwner owner(true);
      for (bool maintenance : {false, true}) {
        InputFile input(Engine(), "input.dat", file, length);
        ExerciseDataFile(owner, input, maintenance);
      }
      break;
    }
    case 1: {
      TableContext table(kPageSizes[sizes & 3], kBlockSizes[(sizes >> 2) & 3], true, level);
      for (bool strict : {true, false}) {
        InputFile input(Engine(), "input.idx", file, length);
        ExerciseIndexFile(table, input, strict);
      }
      break;
    }
    default: {
      TableContext table(kPageSizes[sizes & 3], kBlockSizes[(sizes >> 2) & 3], true, level);
      for (bool strict : {true, false}) {
        InputFile input(Engine(), "input.blb", file, length);
        ExerciseBlobFile(table, level, input, strict);
      }
      break;
    }
  }
  return 0;
}
