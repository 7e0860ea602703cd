/*
 * Reads and checks a table's data header straight from its file, then finds the password if the
 * table is encrypted. The file is closed before any check, so a refusal does not leave it open.
 * Checks run from signature presence to version, length, decoding and signature match, and this
 * order decides which error a bad file gets.
 */
#include "cursor/tables/table_header.h"

#include <algorithm>
#include <array>

#include "foundation/paths.h"
#include "storage/engine/data_engine.h"
#include "storage/io/engine_file.h"

namespace korvel {
namespace {

[[noreturn]] void Raise(ITableDirectory& directory, std::string_view tableName, ErrorCode code) {
  TErrorContext context;
  context.TableName = std::string(tableName);
  context.DatabaseName = directory.DirectoryLocation();
  directory.DirectoryEngine().RaiseDataEngineError(code, context);
}

}  // namespace

std::string FindHeaderPassword(ITableDirectory& directory, std::string_view tableName,
                               const TableFileHeader& header) {
  if (!header.Encrypted) return {};
  // Ends with a match or an error: after each password the handler supplies, the session is
  // searched again, so a wrong one just leads to another request.
  for (;;) {
    if (const TTablePassword* found =
            directory.FindSessionPasswordByCheckBlock(header.PasswordCheck)) {
      return found->Password();
    }
    if (!directory.DoSessionPassword()) Raise(directory, tableName, KORVEL_NOTSUFFTABLERIGHTS);
  }
}

std::string ReadTableHeader(ITableDirectory& directory, std::string_view tableName,
                            TableFileHeader& header) {
  TDataEngine& engine = directory.DirectoryEngine();
  const std::string& data = engine.TableDataExtension();
  TEngineFile file(engine);
  file.SetFileName(directory.DirectoryPath() + BaseFileName(tableName, data) + data);
  file.SetInMemory(directory.DirectoryInMemory());
  file.SetReadOnly(true);
  file.Open();
  std::array<std::uint8_t, kTableFileHeaderSize> bytes{};
  // Fewer bytes than asked for may arrive. The rest of the buffer stays zero, so the tests below
  // look at the count before they judge any byte.
  const std::int32_t got = file.ReadAt(0, bytes.data(), kTableFileHeaderSize, true);
  file.Close();
  // The version decides first: an older table's header is shorter and laid
  // out otherwise, and is refused as old, not as damaged.
  // A header with no signature at all is damage, not an old table.
  const auto signatureEnd = static_cast<std::int32_t>(prefix_offset::kSignature + 16);  // digest
  if (got >= signatureEnd &&
      std::all_of(bytes.begin() + prefix_offset::kSignature, bytes.begin() + signatureEnd,
                  [](std::uint8_t b) { return b == 0; })) {
    Raise(directory, tableName, KORVEL_HEADERCORRUPT);
  }
  if (got > static_cast<std::int32_t>(prefix_offset::kVersion) &&
      bytes[prefix_offset::kVersion] != kTableFileVersion) {
    Raise(directory, tableName,
          bytes[prefix_offset::kVersion] < kTableFileVersion ? KORVEL_OLDVERSION
                                                             : KORVEL_BADSIGNATURE);
  }
  // Tested after the version, so a short file of another version is still reported by its version.
  if (got != static_cast<std::int32_t>(kTableFileHeaderSize)) {
    Raise(directory, tableName, KORVEL_HEADERCORRUPT);
  }
  TableFileHeader read;
  if (read.Decode(bytes.data()) != KORVEL_NONE) Raise(directory, tableName, KORVEL_HEADERCORRUPT);
  if (const ErrorCode code = CheckFileSignature(read.Prefix, engine.SignatureDigest());
      code != KORVEL_NONE) {
    Raise(directory, tableName, code);
  }
  // The caller's header is untouched until every check has passed, but it is already filled in if
  // the password search then raises.
  header = read;
  return FindHeaderPassword(directory, tableName, header);
}

}  // namespace korvel
