#pragma once

// The undo journal of a table's durable write-backs ("<data file>-journal",
// byte layout in docs/formats/commit_journal.md).
//
// Records, index pages and BLOB blocks are changed in place, and a
// write-back touches three files before the data header publishes it, so a
// process killed (or a machine stopped) half-way leaves pages of the new
// state beside headers of the old one: index pages that link to records the
// data header does not count, records changed but not published. Before a
// durable write-back writes anything, the journal takes the bytes it is
// about to overwrite (the three headers, changed descriptors, every dirty
// buffer that lies inside a file) and the three file sizes, and reaches the
// disk. Whoever next opens the table, or takes a lock on it, puts those
// bytes back and cuts the files to their sizes when the data header on the
// disk is still the one the journal recorded: the table is then exactly as
// the last published write-back left it. Once the data header is written
// the journal no longer matches it and is stale; it is removed then, which
// needs no flush. Between write-backs there is no journal file. Its name is
// made without a flush of the folder: a power loss right after the first
// write-back of a table may lose the name with its content (a killed
// process never does).
//
// Invariants (CheckInvariants):
//  1. Armed only between Arm and Disarm (or a rollback), and then the
//     journal file is open and holds the armed image.
//  2. An armed journal's first entry is the data header area (data file,
//     offset 0, 512 bytes).
//  3. Every entry lies within the size its file had when armed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/io/buffered_file.h"
#include "storage/io/engine_file.h"

namespace korvel {

class TDataEngine;

// The journal's constants (docs/formats/commit_journal.md).
inline constexpr char kCommitJournalSuffix[] = "-journal";
inline constexpr std::uint8_t kCommitJournalMagic[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
inline constexpr std::int64_t kCommitJournalHeaderSize = 64;
inline constexpr std::int64_t kCommitJournalEntryHeaderSize = 16;

// Which file of the table an entry belongs to.
enum class TJournalFile : std::uint8_t { kData = 0, kIndex = 1, kBlob = 2 };
inline constexpr std::size_t kJournalFileCount = 3;

// One file of the table as the journal sees it: null when the table has
// no such file open.
struct TJournalTarget {
  TBufferedFile* file = nullptr;
  // The bytes before the first buffer a write-back may rewrite: the header,
  // with the descriptors when they changed.
  std::int64_t headerBytes = 0;
  // The dirty buffers the write-back will write inside the file, ascending
  // (the journal reads them in that order).
  std::vector<std::int32_t> dirty;
};

class TCommitJournal {
 public:
  explicit TCommitJournal(TDataEngine& engine);
  ~TCommitJournal();
  TCommitJournal(const TCommitJournal&) = delete;
  TCommitJournal& operator=(const TCommitJournal&) = delete;

  // The journal's file: the data file's name with the suffix.
  void SetFileName(const std::string& dataFileName, bool inMemory);
  const std::string& FileName() const { return file_.FileName(); }

  // Takes the bytes the coming write-back overwrites in `targets` (data,
  // index, BLOB) and makes them durable, creating the file when needed.
  // An armed journal (a write-back that failed after arming) is kept as it
  // is: the files may already hold part of the new state. A failure raises
  // and leaves the table's files untouched.
  void Arm(const TJournalTarget (&targets)[kJournalFileCount]);
  bool Armed() const { return armed_; }
  // The data header that publishes the write-back is written: the journal
  // is stale from here on and is removed (no flush needed).
  void Disarm();

  // When the journal holds a write-back the data header never published,
  // writes the old bytes back into the open `files`, cuts them to their
  // old sizes and flushes them, then removes the journal: true when it
  // rolled back. A journal that does not check out (torn, stale, of
  // another table) is removed and nothing else changes. Without a journal
  // file nothing happens.
  bool RollBack(TBufferedFile* const (&files)[kJournalFileCount]);
  // Whether a journal file is there (none is between write-backs): a
  // cheap look before RollBack, under exactly the journal's spelling (one
  // stat, no letter-case search of the folder). The table names it after
  // its data file's spelling on disk, as every process does; a journal
  // spelled otherwise (left by an older build) is still found by RollBack,
  // which the table runs when it opens.
  bool HoldsUndo();

  // Closes the file (nothing is written).
  void Close();
  // Removes the journal file when there is one.
  void Delete();
  // Moves the journal file with the data file's new name.
  void Rename(const std::string& newDataFileName);

  // Throws std::logic_error naming the first invariant broken.
  void CheckInvariants() const;

 private:
  // Where an entry's bytes belong in the table, and where they lie in the
  // journal's image (its header included).
  struct TEntry {
    TJournalFile file = TJournalFile::kData;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t at = 0;
  };
  // Opens the file when it exists: false when there is none (or another
  // opener is making it).
  bool OpenExisting();
  // Empties, closes and deletes the file.
  void Remove();

  TEngineFile file_;
  bool armed_ = false;
  std::vector<TEntry> entries_;
  std::int64_t sizes_[kJournalFileCount] = {-1, -1, -1};
};

}  // namespace korvel
