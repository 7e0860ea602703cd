#pragma once

// What the index and BLOB files need of the shared table that owns them,
// beyond the buffer cache's ITableFileOwner: the table's definitions as its
// data file holds them (page and block sizes, fields, record slots) and the
// table's cipher. The shared table implements it by forwarding to its data
// file and its password entry; tests implement it directly. The files read
// these values when they are opened or created and keep what they need, so
// a later change only takes effect at the next open.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "storage/format/table_format.h"

namespace korvel {

class ITableFileContext {
 public:
  virtual ~ITableFileContext() = default;

  // The table is encrypted: every index and BLOB file image (headers,
  // descriptors, pages, blocks) is enciphered, each buffer separately.
  virtual bool GetEncrypted() const = 0;
  // Whole 8-byte blocks in place with the table password's cipher, the
  // chain reset for every buffer; a shorter tail stays plain.
  virtual void EncryptBuffer(void* data, std::size_t length) = 0;
  virtual void DecryptBuffer(void* data, std::size_t length) = 0;

  // From the data file's header.
  virtual std::int32_t GetIndexPageSize() const = 0;
  virtual std::int32_t GetBlobBlockSize() const = 0;
  // The stored field descriptors, in field order.
  virtual std::span<const FieldDescriptor> GetTableFields() const = 0;
  // Record slots of the data file (its next record number - 1): the
  // highest record number a leaf entry may link to. A negative value means
  // unknown, and leaf links are then not checked.
  virtual std::int32_t GetPhysicalRecordCount() const = 0;
  // The data header's table stamp; 0 when the table has none.
  virtual std::uint64_t GetTableStamp() const { return 0; }
  // The last BLOB id the data file's header published (as last read from
  // or written to the file). BLOB blocks of a higher id that the free chain
  // leads to are what a commit cut short left there. The highest id when
  // unknown: no block is then taken for such a trace.
  virtual std::int32_t GetPublishedLastBlobID() const {
    return std::numeric_limits<std::int32_t>::max();
  }
};

// The next parameters of a server's reply, for the remote copies of the
// table files' headers (the session's reply reader implements it).
class IRemoteReply {
 public:
  virtual ~IRemoteReply() = default;
  // Copies the next parameter into `buffer` and returns its length; a
  // parameter longer than `capacity` raises (15002) without writing past it.
  virtual std::int32_t ReadReplyParam(void* buffer, std::int32_t capacity) = 0;
};

}  // namespace korvel
