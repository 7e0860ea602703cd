// Index pages read from a file: the first bytes choose the page parameters,
// the rest is the page image. A page that unpacks must pack again, and the
// packed page must unpack to the same header and entries. Seeds: the pages
// of the sample tables' indexes (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/format/index_page_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  if (size < 4) return 0;
  IndexPageParams params;
  params.PageSize = 1024u << (data[0] % 5);
  params.KeySize = static_cast<std::uint16_t>(1 + data[1] % 120);
  params.Unique = (data[2] & 1) != 0;
  params.NoKeyCounts = (data[2] & 2) != 0;
  params.Compression = static_cast<std::uint8_t>(data[3] % 4);
  if (ValidatePageParams(params) != 0) return 0;
  std::vector<std::uint8_t> image(params.PageSize, 0);
  for (std::size_t i = 4; i < size && i - 4 < image.size(); ++i) image[i - 4] = data[i];
  IndexPageHeader header;
  std::vector<std::uint8_t> entries;
  if (UnpackPage(params, image, header, entries) != 0) return 0;
  std::vector<std::uint8_t> again(params.PageSize, 0);
  if (PackPage(params, header, entries, again) != 0) __builtin_trap();
  IndexPageHeader headerAgain;
  std::vector<std::uint8_t> entriesAgain;
  if (UnpackPage(params, again, headerAgain, entriesAgain) != 0) __builtin_trap();
  if (!(headerAgain == header) || entriesAgain != entries) __builtin_trap();
  return 0;
}
