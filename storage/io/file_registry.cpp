/*
 * Keeps the objects of named files, disk or memory, that openers in the process share, in a vector
 * sorted by normalized name. Create, open, rename and delete each run a single-try method under
 * the registry's lock; when it is refused access and the file's openers are all idle, the idle
 * holders are asked to let go and the try is repeated once. A disk object leaves the vector with
 * its last opener, while a memory file that is not temporary stays, because the object is its
 * contents. Objects removed while their file section is held wait in a retired list, which later
 * calls sweep. Failures come back as negated engine error codes.
 */
#include "storage/io/file_registry.h"


#include <algorithm>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "foundation/locale_collation.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/wildcards.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace korvel {

namespace {

// How far MakeUniqueFileName counts before it gives up.
constexpr int kMaxUniqueNameTries = 1'000'000;

// The form in which names compare: trimmed, one kind of separator.
std::string NameKey(const std::string& name) {
  // The casts to unsigned char matter for names outside ASCII: where char is signed, a byte such
  // as 0xC3 would read as -61, pass the test against the space and be trimmed. A name of blanks
  // alone ends with first equal to last and gives an empty key.
  std::size_t first = 0;
  std::size_t last = name.size();
  while (first < last && static_cast<unsigned char>(name[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(name[last - 1]) <= ' ') --last;
  return NormalizeSlashes(std::string_view(name).substr(first, last - first));
}

// Nobody holds the lock now (nor can anybody enter it later: the object
// has no openers and no name in the registry).
bool LockFree(TLock& lock) {
  // A lock without a section has nothing that could be held, so it counts as free.
  if (!lock.section) return true;
  TCriticalSection& section = *lock.section;
  // The own-thread test must come first: a critical section lets its holder enter again, so
  // TryEnter alone would succeed for the calling thread and report a held section as free.
  if (section.HeldByCurrentThread() || !section.TryEnter()) return false;
  section.Leave();
  return true;
}

// The file section is the lock that callers hold across calls.
bool SectionsFree(TBaseFile& file) { return LockFree(file.FileLock()); }

// The part after the last separator or drive colon.
std::string FileNamePart(const std::string& name) {
  // "C:t.dat" is cut at the colon and gives "t.dat"; a name that ends in a separator gives an
  // empty part.
  const std::size_t cut = name.find_last_of("\\/:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

TFileRegistry::TFileRegistry(TDataEngine& engine, bool memory) : engine_(engine), memory_(memory) {}

// Takes no lock, so no other thread may still be using the registry.
TFileRegistry::~TFileRegistry() {
  // An object whose section is still held is left alone rather than freed
  // under its holder (that would end the process).
  for (auto* list : {&files_, &retired_}) {
    for (std::unique_ptr<TBaseFile>& file : *list) {
      // release() leaves a null pointer in the vector, so the clear below frees just the objects
      // whose section is free.
      if (!SectionsFree(*file)) static_cast<void>(file.release());
    }
    list->clear();
  }
}

// Takes an object that has already left files_. With its section free, the object is freed when
// the parameter goes out of scope; otherwise it moves to retired_ until a sweep finds the section
// left. Call it with the registry's lock held, since it changes retired_.
void TFileRegistry::Dispose(std::unique_ptr<TBaseFile> file) {
  if (file == nullptr || SectionsFree(*file)) return;
  try {
    retired_.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
    // Leaking one object is better than freeing it under its holder.
    static_cast<void>(file.release());
  }
}

// Frees the retired objects whose holders have left the section since. The caller holds the
// registry's lock.
void TFileRegistry::SweepRetired() {
  std::erase_if(retired_, [](const std::unique_ptr<TBaseFile>& file) { return SectionsFree(*file); });
}

std::size_t TFileRegistry::RetiredCount() {
  TLockGuard guard(Lock());
  SweepRetired();
  return retired_.size();
}

// The lock lives in the engine, one for disk files and one for memory files, so GetFileRegistry
// can take it before the registry exists. Methods nest it, for example CreateFileOnce calling
// FindFile, so it has to be re-entrant.
TLock& TFileRegistry::Lock() {
  return engine_.FileRegistryLock(memory_);
}

// Drops the registered objects whatever their open count, so openers that still point to one are
// left with a stale pointer. CloseFile then misses such a pointer and returns an error.
void TFileRegistry::FreeAllFiles() {
  TLockGuard guard(Lock());
  std::vector<std::unique_ptr<TBaseFile>> files = std::move(files_);
  files_.clear();
  SweepRetired();
  for (std::unique_ptr<TBaseFile>& file : files) Dispose(std::move(file));
}

std::int32_t TFileRegistry::Fail(std::uint32_t osError) {
  // CaptureOsError takes no argument, so the code is first made the last OS error. Failures
  // detected here thus follow the same path as real ones from the platform.
  platform::SetLastOsError(osError);
  return -static_cast<std::int32_t>(engine_.CaptureOsError());
}

std::unique_ptr<TBaseFile> TFileRegistry::NewFile(const std::string& name) {
  if (factory_) {
    // A factory may return null to decline a name, which then gets the ordinary class.
    if (std::unique_ptr<TBaseFile> file = factory_(engine_, name)) return file;
  }
  if (memory_) return std::make_unique<TMemoryFile>(engine_, name);
  return std::make_unique<TPhysicalFile>(engine_, name);
}

void TFileRegistry::SetFileFactoryForTesting(TFileFactory factory) {
  TLockGuard guard(Lock());
  factory_ = std::move(factory);
}

std::int32_t TFileRegistry::AdoptFileForTesting(std::unique_ptr<TBaseFile> file) {
  TLockGuard guard(Lock());
  std::size_t index = 0;
  // A refused object is destroyed together with the parameter. On success, the index FindFile set
  // on its miss is the place that keeps the vector sorted.
  if (file == nullptr || FindFile(file->FileName(), index)) {
    return Fail(platform::kErrorSharingViolation);
  }
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), std::move(file));
  return 0;
}

// Binary search over normalized names. On a miss, index is the insertion point: with A and C
// registered, a search for B tries C and sets high to 1, then tries A and sets low to 1, so B
// belongs at 1. The index holds only while the caller keeps the lock; insertions rely on it to
// keep the order and to keep names unique.
bool TFileRegistry::FindFile(const std::string& name, std::size_t& index) {
  TLockGuard guard(Lock());
  const std::string key = NameKey(name);
  std::size_t low = 0;
  std::size_t high = files_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const int order = platform::CompareFileNames(NameKey(files_[middle]->FileName()), key);
    if (order == 0) {
      index = middle;
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  index = low;
  return false;
}

// Ignores the result of the search and uses only the position, so the caller must have checked
// that the name is not registered.
void TFileRegistry::Insert(std::unique_ptr<TBaseFile> file) {
  std::size_t index = 0;
  FindFile(file->FileName(), index);
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), std::move(file));
}

std::unique_ptr<TBaseFile> TFileRegistry::Remove(std::size_t index) {
  std::unique_ptr<TBaseFile> file = std::move(files_[index]);
  files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(index));
  return file;
}

void TFileRegistry::AddIdleHolder(IIdleFileHolder* holder) {
  std::lock_guard<std::mutex> guard(holdersMutex_);
  holders_.push_back(holder);
}

void TFileRegistry::RemoveIdleHolder(IIdleFileHolder* holder) {
  std::lock_guard<std::mutex> guard(holdersMutex_);
  std::erase(holders_, holder);
}

// Calls the holders with holdersMutex_ held. That mutex is not re-entrant, so a holder must not
// add or remove holders from inside its ReleaseIdleFile.
bool TFileRegistry::ReleaseIdleFile(const TBaseFile* file) {
  std::lock_guard<std::mutex> guard(holdersMutex_);
  bool released = false;
  // The call stands before the "or" so that each holder is asked; the other way round, the first
  // success would skip the rest.
  for (IIdleFileHolder* holder : holders_) released = holder->ReleaseIdleFile(file) || released;
  return released;
}

// The pointer is returned after the lock is released, so the object may be gone by the time it is
// used. LetIdleGo only tests it for null and passes it on to name the file.
TBaseFile* TFileRegistry::HeldIdle(const std::string& name) {
  TLockGuard guard(Lock());
  std::size_t index = 0;
  if (!FindFile(name, index) || !files_[index]->AllOpenersIdle()) return nullptr;
  return files_[index].get();
}

// Runs without the registry's lock, between the two tries of an operation, so a holder can close
// its opener through the registry without holdersMutex_ being awaited under that lock.
bool TFileRegistry::LetIdleGo(const std::string& name) {
  const TBaseFile* file = HeldIdle(name);
  return file != nullptr && ReleaseIdleFile(file);
}

namespace {

bool Refused(std::int32_t result) {
  // Only this code leads to a second try; other failures go straight back to the caller.
  return result == -static_cast<std::int32_t>(KORVEL_OSEACCES);
}

}  // namespace

std::int32_t TFileRegistry::CreateFile(const std::string& name, bool hidden, bool temporary,
                                       TBaseFile*& file) {
  std::int32_t result = CreateFileOnce(name, hidden, temporary, file);
  if (Refused(result) && LetIdleGo(name)) {
    result = CreateFileOnce(name, hidden, temporary, file);
  }
  return result;
}

std::int32_t TFileRegistry::OpenFile(const std::string& name, bool hidden, bool temporary,
                                     bool exclusive, bool& readOnly, bool& fileIsReadOnly,
                                     TBaseFile*& file) {
  // readOnly carries the request in and the outcome out, so the request is kept to start the
  // second try from what the caller asked for.
  const bool asked = readOnly;
  std::int32_t result =
      OpenFileOnce(name, hidden, temporary, exclusive, readOnly, fileIsReadOnly, file);
  if (Refused(result) && LetIdleGo(name)) {
    readOnly = asked;
    result = OpenFileOnce(name, hidden, temporary, exclusive, readOnly, fileIsReadOnly, file);
  }
  return result;
}

std::int32_t TFileRegistry::RenameFile(const std::string& oldName, const std::string& newName) {
  std::int32_t result = RenameFileOnce(oldName, newName);
  if (Refused(result) && LetIdleGo(oldName)) {
    result = RenameFileOnce(oldName, newName);
  }
  return result;
}

std::int32_t TFileRegistry::DeleteFile(const std::string& name) {
  std::int32_t result = DeleteFileOnce(name);
  if (Refused(result) && LetIdleGo(name)) result = DeleteFileOnce(name);
  return result;
}

std::int32_t TFileRegistry::CreateFileOnce(const std::string& name, bool hidden, bool temporary,
                                           TBaseFile*& file) {
  file = nullptr;
  if (name.size() > kMaxOsFileNameLength) return Fail(platform::kErrorFilenameExcedRange);
  TLockGuard guard(Lock());
  SweepRetired();
  SweepRetired();
  std::size_t index = 0;
  if (FindFile(name, index)) {
    TBaseFile& existing = *files_[index];
    // An object without openers can still be registered, such as a closed memory file or a name
    // reserved by MakeUniqueFileName; it is reused in place.
    if (existing.OpenCount() > 0) return Fail(platform::kErrorSharingViolation);
    existing.SetExclusive(true);
    existing.SetTemporary(temporary);
    existing.SetHidden(hidden);
    const std::int32_t id = existing.CreateFile();
    if (id > 0) file = &existing;
    return id;
  }
  std::unique_ptr<TBaseFile> created;
  try {
    files_.reserve(files_.size() + 1);  // so the insertion below cannot fail
    created = NewFile(name);
  } catch (const std::bad_alloc&) {
    return Fail(platform::kErrorNotEnoughMemory);
  }
  created->SetExclusive(true);
  created->SetTemporary(temporary);
  created->SetHidden(hidden);
  const std::int32_t id = created->CreateFile();
  // On failure the new object is destroyed here and the name stays unregistered.
  if (id < 0) return id;
  file = created.get();
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), std::move(created));
  return id;
}

std::int32_t TFileRegistry::OpenFileOnce(const std::string& name, bool hidden, bool temporary,
                                         bool exclusive, bool& readOnly, bool& fileIsReadOnly,
                                         TBaseFile*& file) {
  file = nullptr;
  if (name.size() > kMaxOsFileNameLength) return Fail(platform::kErrorFilenameExcedRange);
  TLockGuard guard(Lock());
  SweepRetired();
  std::size_t index = 0;
  TBaseFile* target = nullptr;
  std::int32_t id = 0;
  if (FindFile(name, index)) {
    target = files_[index].get();
    // The first opener sets the share mode and flags for the object; later openers join with the
    // flags as they are, and only if neither side is exclusive.
    if (target->OpenCount() == 0) {
      target->SetExclusive(exclusive);
      target->SetTemporary(temporary);
      target->SetHidden(hidden);
    } else if (target->Exclusive() || exclusive) {
      return Fail(platform::kErrorSharingViolation);
    }
    // The read-only request belongs to this opener alone.
    id = target->OpenFile(readOnly);
    if (id < 0) return id;
  } else {
    // A memory file exists only as a registered object, so a miss is final, whereas a disk file
    // may still be found by opening it.
    if (memory_) return Fail(platform::kErrorFileNotFound);
    std::unique_ptr<TBaseFile> opened;
    try {
      // Room is made before the file is opened, so the insertion cannot throw once an opener has
      // been handed out.
      files_.reserve(files_.size() + 1);
      opened = NewFile(name);
    } catch (const std::bad_alloc&) {
      return Fail(platform::kErrorNotEnoughMemory);
    }
    opened->SetExclusive(exclusive);
    opened->SetTemporary(temporary);
    opened->SetHidden(hidden);
    id = opened->OpenFile(readOnly);
    if (id < 0) return id;
    target = opened.get();
    files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), std::move(opened));
  }
  readOnly = target->OpenerReadOnly(id);
  fileIsReadOnly = target->FileIsReadOnly();
  file = target;
  return id;
}

std::int32_t TFileRegistry::CloseFile(TBaseFile* file, std::int32_t openerId) {
  TLockGuard guard(Lock());
  SweepRetired();
  // Found by address, never through the pointer: a stale one must only miss.
  auto it = std::find_if(files_.begin(), files_.end(),
                         [file](const std::unique_ptr<TBaseFile>& f) { return f.get() == file; });
  if (file == nullptr || it == files_.end() || (*it)->OpenCount() == 0) {
    return -static_cast<std::int32_t>(KORVEL_OSENOENT);
  }
  TBaseFile& target = **it;
  target.CloseFile(openerId);
  if (target.OpenCount() > 0) return 0;
  const std::size_t index = static_cast<std::size_t>(it - files_.begin());
  // Reached when the last opener has gone. A memory file that is not temporary takes neither
  // branch and stays registered with no openers, so a later open finds its contents.
  if (target.Temporary()) {
    // A leftover on disk is no reason to keep the object.
    (void)target.DeleteFile();
    Dispose(Remove(index));
  } else if (!memory_) {
    Dispose(Remove(index));
  }
  return 0;
}

std::int32_t TFileRegistry::RenameFileOnce(const std::string& oldName,
                                           const std::string& newName) {
  if (oldName.size() > kMaxOsFileNameLength || newName.size() > kMaxOsFileNameLength) {
    return Fail(platform::kErrorFilenameExcedRange);
  }
  TLockGuard guard(Lock());
  std::size_t index = 0;
  if (FindFile(newName, index)) return Fail(platform::kErrorAlreadyExists);
  if (FindFile(oldName, index)) {
    TBaseFile& target = *files_[index];
    if (target.OpenCount() > 0) return Fail(platform::kErrorSharingViolation);
    const std::int32_t result = target.RenameFile(newName);
    if (result < 0) return result;
    // The object now has its new name but still sits at its old position, so it is taken out
    // before the search for the new one; searching first would run over an unsorted vector. The
    // removal also leaves room, so the insertion needs no allocation.
    Insert(Remove(index));
    return 0;
  }
  if (memory_) return Fail(platform::kErrorFileNotFound);
  // An unregistered disk file is renamed through a short-lived object that is never entered in the
  // registry.
  TPhysicalFile transient(engine_, oldName);
  return transient.RenameFile(newName);
}

std::int32_t TFileRegistry::DeleteFileOnce(const std::string& name) {
  if (name.size() > kMaxOsFileNameLength) return Fail(platform::kErrorFilenameExcedRange);
  TLockGuard guard(Lock());
  SweepRetired();
  std::size_t index = 0;
  if (FindFile(name, index)) {
    TBaseFile& target = *files_[index];
    if (target.OpenCount() > 0) return Fail(platform::kErrorSharingViolation);
    const std::int32_t result = target.DeleteFile();
    // An unopened disk object only stands for the name; a memory file is
    // its contents and goes only when they do.
    if (result == 0 || !memory_) Dispose(Remove(index));
    return result;
  }
  if (memory_) return Fail(platform::kErrorFileNotFound);
  TPhysicalFile transient(engine_, name);
  return transient.DeleteFile();
}

bool TFileRegistry::FileExists(const std::string& name) {
  {
    TLockGuard guard(Lock());
    std::size_t index = 0;
    if (FindFile(name, index)) return true;
  }
  // The disk is asked outside the registry's lock: every read of a table
  // asks after its undo file, and the look-up (a directory read when the
  // name is missing) must not hold up every other file operation of the
  // process. A file created or deleted meanwhile could go either way under
  // the lock too.
  return !memory_ && FileExistsOf(name);
}

bool TFileRegistry::FileExistsAsSpelled(const std::string& name) {
  {
    TLockGuard guard(Lock());
    std::size_t index = 0;
    if (FindFile(name, index)) return true;
  }
  return !memory_ && platform::ExistsAsSpelled(name);
}

void TFileRegistry::ListFileNames(const std::string& mask, std::vector<std::string>& list,
                                  bool keepExtension) {
  list.clear();
  if (!memory_) {
    ListFiles(list, mask, keepExtension);
    return;
  }
  TLockGuard guard(Lock());
  const std::string pattern = NameKey(mask);
  for (const std::unique_ptr<TBaseFile>& file : files_) {
    // Both sides are normalized, so a mask matches whichever separator the name was registered
    // with.
    if (!MatchesPattern(NameKey(file->FileName()), pattern, psPlain, false, "")) continue;
    std::string part = FileNamePart(NameKey(file->FileName()));
    list.push_back(keepExtension ? part : RemoveExtension(part, ""));
  }
}

// Returns 0 when the empty file was created, 1 when the name is taken and the caller should try
// another, and a negative code for other failures. The file stays on disk after the handle is
// closed, which is what holds the name.
std::int32_t TFileRegistry::ReserveOnDisk(const std::string& name) {
  // A reservation must fail when the name exists, also when another process
  // creates it at the same moment: create-new, never a truncating create.
  const platform::FileHandle handle =
      platform::CreateFile(name, platform::FileAccess::kReadWrite, platform::FileShare::kReadWrite,
                           platform::FileDisposition::kCreateNew, 0);
  if (handle == platform::kInvalidFileHandle) {
    if (platform::GetLastOsError() == platform::kErrorFileExists) return 1;
    return -static_cast<std::int32_t>(engine_.CaptureOsError());
  }
  static_cast<void>(platform::CloseHandle(handle));  // our own, just opened
  return 0;
}

std::string ThreadNamePrefix() {
  // Widened to 64 bits before the absolute value: an id that becomes -2147483648 as a 32-bit
  // number gives 2147483648, which would overflow 32 bits.
  const std::int64_t threadId = static_cast<std::int32_t>(CurrentThreadId());
  return std::to_string(std::llabs(threadId)) + "_";
}

std::int32_t TFileRegistry::MakeUniqueFileName(const std::string& directory,
                                               const std::string& suffix, std::string& name) {
  name.clear();
  // Every digit of the thread id and a separator: two threads never make
  // the same name (five digits of ids that run to seven could).
  const std::string prefix = AddTrailingBackslash(directory) + ThreadNamePrefix();
  // Thread id 1234 and suffix ".tmp" give "1234_0.tmp", then "1234_1.tmp" and so on.
  for (int n = 0; n < kMaxUniqueNameTries; ++n) {
    const std::string candidate = prefix + std::to_string(n) + suffix;
    if (candidate.size() > kMaxOsFileNameLength) {
      return Fail(platform::kErrorFilenameExcedRange);
    }
    // Taken anew for each candidate, so other threads can get in between tries, yet held from the
    // check of a name to its reservation.
    TLockGuard guard(Lock());
    std::size_t index = 0;
    if (FindFile(candidate, index)) continue;
    if (memory_) {
      try {
        // For memory files the registered object is itself the reservation; it has no openers, so
        // a later CreateFile for the name takes it over.
        files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), NewFile(candidate));
      } catch (const std::bad_alloc&) {
        return Fail(platform::kErrorNotEnoughMemory);
      }
      name = candidate;
      return 0;
    }
    if (FileExistsOf(candidate)) continue;  // also under another letter case
    const std::int32_t reserved = ReserveOnDisk(candidate);
    if (reserved == 1) continue;
    if (reserved < 0) return reserved;
    name = candidate;
    return 0;
  }
  return Fail(platform::kErrorAlreadyExists);
}

std::vector<std::string> TFileRegistry::RegisteredNames() {
  TLockGuard guard(Lock());
  std::vector<std::string> names;
  names.reserve(files_.size());
  for (const std::unique_ptr<TBaseFile>& file : files_) names.push_back(file->FileName());
  return names;
}

std::size_t TFileRegistry::Count() {
  TLockGuard guard(Lock());
  return files_.size();
}

TFileRegistry& GetFileRegistry(TDataEngine& engine, bool memory) {
  // The check and the installation happen under one lock, so two threads that ask first at the
  // same time get the same registry.
  TLockGuard guard(engine.FileRegistryLock(memory));
  if (engine.FileRegistry(memory) == nullptr) {
    engine.InstallFileRegistry(memory, std::make_unique<TFileRegistry>(engine, memory));
  }
  auto* registry = dynamic_cast<TFileRegistry*>(engine.FileRegistry(memory));
  if (registry == nullptr) {
    throw std::logic_error("the engine's file registry is not a TFileRegistry");
  }
  return *registry;
}

}  // namespace korvel
