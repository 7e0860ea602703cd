#pragma once

// The 512-byte header of an index or a BLOB file. Both files encipher the
// whole header image of an encrypted table, and both publish a header the
// same way: what it counts reaches the file (and, when the owner forces
// flushing, the disk) before the header itself.

#include <array>
#include <cstdint>

#include "storage/io/buffered_file.h"
#include "storage/io/engine_file.h"
#include "storage/table/table_file_context.h"
#include "storage/format/table_format.h"

namespace korvel {

// The header image at offset 0, deciphered and decoded; the caller checks it.
template <class Header>
Header ReadCipheredHeader(TBufferedFile& file, ITableFileContext& context) {
  std::array<std::uint8_t, kTableFileHeaderSize> image{};
  {
    TFileSectionGuard section(file);
    file.ReadAt(0, image.data(), static_cast<std::int32_t>(image.size()), false);
  }
  if (context.GetEncrypted()) context.DecryptBuffer(image.data(), image.size());
  Header read;
  read.Decode(image.data());
  return read;
}

// Writes `header` with its update counter one up and its changed flag set
// to `changed`, and returns the counter written. Under the owner's forced
// flushing everything written before reaches the disk first, and the
// header after it. A failed write raises with nothing taken as written.
template <class Header>
std::int32_t PublishCipheredHeader(TBufferedFile& file, ITableFileContext& context, Header header,
                                   bool changed) {
  const bool sync = file.TableOwner().ForceBufferFlush();
  if (sync) file.Flush();
  header.Prefix.BumpUpdateCounter();
  header.HeaderChanged = changed;
  std::array<std::uint8_t, kTableFileHeaderSize> image{};
  header.Encode(image.data());
  if (context.GetEncrypted()) context.EncryptBuffer(image.data(), image.size());
  {
    TFileSectionGuard section(file);
    file.WriteAt(0, image.data(), static_cast<std::int32_t>(image.size()));
  }
  file.TableOwner().MarkTableWritten();
  if (sync) file.Flush();
  return header.Prefix.UpdateCounter;
}

}  // namespace korvel
