// Compressed copies read from untrusted bytes, stand-alone (CopyFromFile) and
// embedded by a stated size (LoadFromEngineFile, SkipEngineFileCopy): each
// must succeed or raise an engine error, never crash, hang or overrun, and a
// failed read must leave the target exactly as it was. The first three
// bytes state the uncompressed size of the copy (embedded reads); the rest
// is the copy for all three. Seeds: copies CopyToFile wrote
// (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/io/compressed_copy.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/io/file_registry.h"

namespace {

using korvel::TBaseFile;

const char kOriginal[] = "target contents before the copy";

struct Opened {
  TBaseFile* file = nullptr;
  std::int32_t id = 0;
};

Opened Make(korvel::TFileRegistry& registry, const std::string& name, const void* data,
            std::size_t size) {
  Opened o;
  o.id = registry.CreateFile(name, false, false, o.file);
  if (o.id <= 0) __builtin_trap();
  if (size > 0 &&
      o.file->WriteFile(o.id, data, static_cast<std::int32_t>(size)) !=
          static_cast<std::int32_t>(size)) {
    __builtin_trap();
  }
  return o;
}

void CheckUnchanged(const Opened& target) {
  char got[sizeof kOriginal];
  if (target.file->GetSize() != static_cast<std::int64_t>(sizeof kOriginal) ||
      target.file->ReadFileAt(target.id, 0, got, sizeof got) != static_cast<int>(sizeof got) ||
      std::memcmp(got, kOriginal, sizeof got) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 22)) return 0;
  static korvel::TDataEngine engine;
  korvel::TFileRegistry& registry = korvel::GetFileRegistry(engine, true);

  if (size < 3) return 0;
  std::int64_t stated = 0;
  for (std::size_t i = 0; i < 3; ++i) stated = (stated << 8) | data[i];
  const std::uint8_t* copy = data + 3;
  const std::size_t copySize = size - 3;

  const Opened source = Make(registry, "Memory\\fuzz.cpy", copy, copySize);
  registry.CloseFile(source.file, source.id);
  Opened target = Make(registry, "Memory\\fuzz.dat", kOriginal, sizeof kOriginal);
  try {
    korvel::CopyFromFile(engine, *target.file, target.id, 10, nullptr, nullptr,
                         "Memory\\fuzz.cpy", true);
  } catch (const korvel::EKORVELEngineError&) {
    CheckUnchanged(target);
  }
  registry.CloseFile(target.file, target.id);

  target = Make(registry, "Memory\\fuzz.dat", kOriginal, sizeof kOriginal);
  // Embedded after some bytes of another file, as in a backup.
  const Opened box = Make(registry, "Memory\\box.cpy", data, size);
  if (box.file->SeekFile(box.id, korvel::kFileSeekBegin, 3) != 3) __builtin_trap();
  try {
    korvel::LoadFromEngineFile(engine, *target.file, target.id, 10, nullptr, nullptr, *box.file,
                               box.id, stated);
    if (target.file->GetSize() != stated) __builtin_trap();
  } catch (const korvel::EKORVELEngineError&) {
    CheckUnchanged(target);
  }
  if (box.file->SeekFile(box.id, korvel::kFileSeekBegin, 3) != 3) __builtin_trap();
  try {
    korvel::SkipEngineFileCopy(engine, *box.file, box.id, stated);
  } catch (const korvel::EKORVELEngineError&) {
  }
  registry.CloseFile(box.file, box.id);
  registry.CloseFile(target.file, target.id);
  return 0;
}
