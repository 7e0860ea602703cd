// A whole index file as TIndexFile opens it: strictly, then for repair,
// with the header checks, a verify-only repair and a read of its first
// pages under every defined index slot and as raw pages. The first input
// byte picks the table's index page size (fuzz_tables.h), the rest is the
// file; the table's fields are the sample table's, so the seeds the engine
// writes (scripts/fuzz.sh) get past the descriptor checks. Every failure
// must be an engine error.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_tables.h"
#include "fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::fuzz;
  if (size < 1 || size > (1u << 20)) return 0;
  TableContext table(kPageSizes[data[0] % 4], 512, false);
  for (bool strict : {true, false}) {
    InputFile input(Engine(), "input.idx", data + 1, size - 1);
    ExerciseIndexFile(table, input, strict);
  }
  return 0;
}
