#pragma once

// The table definitions a server sends with the first cursor opened on a
// table in a directory (docs/formats/protocol.md, "Table definitions"):
// read and checked here, kept per directory and table so that a later
// cursor on the same table, which gets none, finds them.
//
// Invariants (CheckInvariants):
//  1. Fields holds exactly Header.FieldCount descriptors, numbered 1..n.
//  2. Indexes holds the descriptors of slots 0..m followed by slot 31.
//  3. Every field's value area lies inside Header.RecordSize.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/format/table_format.h"
#include "wire/cursor_blocks.h"
#include "wire/param_reader.h"

namespace korvel {

struct TRemoteTableDefinitions {
  bool ReadOnly = false;
  bool FilesReadOnly = false;
  TableFileHeader Header;
  std::string Description;
  std::vector<FieldDescriptor> Fields;
  std::vector<std::uint8_t> IndexHeader;  // 512 bytes as sent
  std::vector<IndexDescriptor> Indexes;
  std::vector<std::uint8_t> BlobHeader;  // 512 bytes as sent

  // Reads the block; anything that overruns or contradicts itself raises
  // wire::EWireError (15002). withDescription: servers of 41600 on.
  static TRemoteTableDefinitions Read(wire::TParamReader& reader, bool withDescription);
  void CheckInvariants() const;
};

// Definitions per (directory handle, table name), shared by the cursors of
// a process; an entry lives as long as a cursor holds it. Every statement's
// execution stores its result's definitions here, so the cache is split into
// shards by directory, each with its own lock, and an entry is found by its
// key, never by a scan.
//
// Invariants of the cache (CheckRemoteDefinitionsCacheInvariants):
//  4. Every entry sits in the shard its directory chooses.
//  5. A shard holds fewer entries than its sweep mark: when a Keep brings
//     it to the mark, the entries no cursor holds are swept out and the mark
//     becomes twice what is left (at least 16). Dead entries so cost a scan
//     per doubling, not per execution, and a shard never holds more than
//     twice its live entries of the last sweep, or 16.
std::shared_ptr<const TRemoteTableDefinitions> FindRemoteDefinitions(const void* directory,
                                                                     const std::string& table);
void KeepRemoteDefinitions(const void* directory, const std::string& table,
                           const std::shared_ptr<const TRemoteTableDefinitions>& definitions);
// Throws std::logic_error naming a broken invariant of the cache; returns
// the number of entries, live or not.
std::size_t CheckRemoteDefinitionsCacheInvariants();

// What a cursor's state tells of its table rather than of the cursor: the
// record slots, the auto-increment counter, the last update and the record
// count. The cursors of a directory on one table share the latest any of
// them was told, as a local directory's cursors share their table's
// header: another cursor's append shows in this one's record count at
// once. Kept per (directory handle, table name) while a cursor holds it.
// Cursors of one directory may run on several threads (their requests take
// turns), so the values are atomic.
//
// Invariants (CheckInvariants):
//  6. No count is negative.
struct TRemoteTableCounters {
  std::atomic<std::int32_t> Slots{0};
  std::atomic<std::int32_t> LastAutoInc{0};
  std::atomic<double> LastUpdated{0};
  std::atomic<std::int32_t> RecordCount{0};

  // The values of a state a server cursor reported.
  void Take(const wire::TCursorStateReply& state);
  void CheckInvariants() const;
};

// The counters of the table in that directory, made when no cursor holds
// them (zeros until a state is taken). Entries no cursor holds are swept
// out as the definitions' are.
std::shared_ptr<TRemoteTableCounters> ShareRemoteTableCounters(const void* directory,
                                                               const std::string& table);

}  // namespace korvel
