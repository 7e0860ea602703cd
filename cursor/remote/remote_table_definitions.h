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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/format/table_format.h"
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
// a process; an entry lives as long as a cursor holds it.
std::shared_ptr<const TRemoteTableDefinitions> FindRemoteDefinitions(const void* directory,
                                                                     const std::string& table);
void KeepRemoteDefinitions(const void* directory, const std::string& table,
                           const std::shared_ptr<const TRemoteTableDefinitions>& definitions);

}  // namespace korvel
