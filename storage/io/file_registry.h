#pragma once

// The engine's registries of shared file objects: one of disk files
// (TPhysicalFile) and one of the files of the in-memory database
// (TMemoryFile). Every create, open, close, rename, delete, existence test
// and listing of an engine file goes through them, so that all sessions of
// the process that name the same file share one object, and the in-memory
// database behaves like a directory of files.
//
// Each registry is a list sorted by name; names compare trimmed of leading
// and trailing blanks, with "/" and "\" alike, ignoring letter case
// (CompareNames). A registry owns its objects; an object is freed only
// without openers. Every operation runs under the engine's lock of that
// registry (TDataEngine::FileRegistryLock).
//
// An object may leave the registry (last close, delete) while someone still
// holds its file section (TFileSectionGuard of a file that was closed under
// it): it then waits, unregistered, until the section is free and the next
// registry operation frees it. Freeing it under the holder would pull the
// lock away from under a thread that will still leave it.
//
// Results: a positive opener id, 0 for success, or a negated engine code
// (-11010 KORVEL_OSENOENT, -11013 KORVEL_OSEACCES, or that of the OS
// failure). Nothing here raises.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/io/base_file.h"
#include "storage/engine/data_engine.h"

namespace korvel {

// Something that keeps files open while nobody uses them (a directory's
// idle tables): asked to let a file go when an operation needs it alone.
class IIdleFileHolder {
 public:
  virtual ~IIdleFileHolder() = default;
  // Closes whatever it keeps open idle on that shared file object (only
  // compared, never reached through); true when it closed something. May
  // be called from any thread.
  virtual bool ReleaseIdleFile(const TBaseFile* file) = 0;
};

class TFileRegistry final : public TEngineFileRegistry {
 public:
  TFileRegistry(TDataEngine& engine, bool memory);
  // Frees the remaining objects without taking the engine's lock (the
  // engine may be going away).
  ~TFileRegistry() override;

  bool IsMemory() const { return memory_; }

  // Frees every object, open or not (the engine stops; no session is left).
  void FreeAllFiles() override;

  // Creates (or empties) the file; the new opener is exclusive and may
  // write. -11013 while anyone has the name open.
  std::int32_t CreateFile(const std::string& name, bool hidden, bool temporary, TBaseFile*& file);
  // Opens the file. -11013 when it is open and either side wants it
  // exclusively; memory files must be registered (-11010), disk files must
  // exist. readOnly in: asked for reading only; out: this opener may only
  // read (also when the file allows nothing else). fileIsReadOnly out: the
  // OS file carries the read-only attribute.
  std::int32_t OpenFile(const std::string& name, bool hidden, bool temporary, bool exclusive,
                        bool& readOnly, bool& fileIsReadOnly, TBaseFile*& file);
  // Hands an opener back. -11010 when the object is not registered here or
  // has no openers. The last opener of a temporary file deletes it; a disk
  // file's object is then freed; a memory file stays with its contents.
  std::int32_t CloseFile(TBaseFile* file, std::int32_t openerId);
  // Never replaces: -11013 when the new name is registered or exists on
  // disk, or the old one is open.
  std::int32_t RenameFile(const std::string& oldName, const std::string& newName);
  // -11013 while open; -11010 for an unknown memory file.
  std::int32_t DeleteFile(const std::string& name);
  // Registered, or (disk registry) present on disk.
  bool FileExists(const std::string& name);
  // As FileExists, but on disk only under exactly this spelling: one stat,
  // no letter-case look-up (no directory read for a missing name). For a
  // name spelled alike by every process (the commit journal's).
  bool FileExistsAsSpelled(const std::string& name);
  // Clears the list, then adds the file-name part (no directory) of every
  // file whose name matches the mask, without its extension unless
  // keepExtension. Memory: registered names matched with "*" wildcards,
  // ignoring case; disk: the files on disk (ListFiles).
  void ListFileNames(const std::string& mask, std::vector<std::string>& list, bool keepExtension);
  // A name no file has yet, in `directory`: ThreadNamePrefix(), a counter
  // from 0 and the suffix. The name is
  // reserved on return: an empty file is created under it (atomically on
  // disk, so two processes sharing the directory never get the same name;
  // a registered, unopened file in memory). The caller creates over it, or
  // deletes it. 0, or the negated code that stopped the search.
  std::int32_t MakeUniqueFileName(const std::string& directory, const std::string& suffix,
                                  std::string& name);
  // Holders of idle openers. A create, exclusive open, rename or delete
  // refused (-11013) while a file's openers are all idle, or an open whose
  // idle openers cannot take their share mode back, asks the holders to let
  // the file go and tries once more; so an idle table never refuses what a
  // closed one would allow. The holders are asked outside the registry's
  // lock. A holder removes itself before it goes away.
  void AddIdleHolder(IIdleFileHolder* holder);
  void RemoveIdleHolder(IIdleFileHolder* holder);
  // Asks every holder to let the file go: true when one did.
  bool ReleaseIdleFile(const TBaseFile* file);

  // Binary search: true when registered; `index` is the entry's position or
  // where it would be inserted.
  bool FindFile(const std::string& name, std::size_t& index);

  // The registered names, in order; and their number.
  std::vector<std::string> RegisteredNames();
  std::size_t Count();
  // Objects out of the registry whose section was still held when they
  // left it.
  std::size_t RetiredCount();

  // Test hooks, so that a test can put file objects of its own (ones that
  // model a disk and its crashes, say) under the engine's files. New
  // objects come from the factory; where it is empty or answers null,
  // from TPhysicalFile / TMemoryFile. An adopted object is registered
  // under its own name as if created earlier (-11013 when the name is
  // taken).
  using TFileFactory =
      std::function<std::unique_ptr<TBaseFile>(TDataEngine& engine, const std::string& name)>;
  void SetFileFactoryForTesting(TFileFactory factory);
  [[nodiscard]] std::int32_t AdoptFileForTesting(std::unique_ptr<TBaseFile> file);

 private:
  TLock& Lock();
  std::unique_ptr<TBaseFile> NewFile(const std::string& name);
  void Insert(std::unique_ptr<TBaseFile> file);
  std::unique_ptr<TBaseFile> Remove(std::size_t index);
  // Frees an object that left the registry, or keeps it in retired_ while
  // its sections are held.
  void Dispose(std::unique_ptr<TBaseFile> file);
  // Frees the retired objects whose sections are free now.
  void SweepRetired();
  std::int32_t Fail(std::uint32_t osError);
  // Creates an empty file under a name nobody has: 0, 1 when the name is
  // taken (try another), or a negated code.
  std::int32_t ReserveOnDisk(const std::string& name);

  // The operations themselves; the public ones retry once after the idle
  // holders let the file go.
  std::int32_t CreateFileOnce(const std::string& name, bool hidden, bool temporary,
                              TBaseFile*& file);
  std::int32_t OpenFileOnce(const std::string& name, bool hidden, bool temporary, bool exclusive,
                            bool& readOnly, bool& fileIsReadOnly, TBaseFile*& file);
  std::int32_t RenameFileOnce(const std::string& oldName, const std::string& newName);
  std::int32_t DeleteFileOnce(const std::string& name);
  // The registered object of the name when all its openers are idle (a
  // refusal the idle holders may lift), else null.
  TBaseFile* HeldIdle(const std::string& name);
  // Asks the holders to let the name's object go when it is held idle.
  bool LetIdleGo(const std::string& name);

  TDataEngine& engine_;
  bool memory_;
  std::mutex holdersMutex_;
  std::vector<IIdleFileHolder*> holders_;
  std::vector<std::unique_ptr<TBaseFile>> files_;
  std::vector<std::unique_ptr<TBaseFile>> retired_;
  TFileFactory factory_;
};

// The engine's registry of that kind, installed on first use. Another kind of
// registry installed in its place throws std::logic_error.
TFileRegistry& GetFileRegistry(TDataEngine& engine, bool memory);

// What the temporary names a thread makes begin with: every digit of its
// id and "_", so that the names of two threads never meet.
std::string ThreadNamePrefix();

}  // namespace korvel
