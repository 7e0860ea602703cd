#pragma once

// The two blocks nearly every cursor request and reply carry
// (docs/formats/protocol.md, "Cursor requests"): the position block the
// client sends so the server cursor stands where the client's does, and the
// state reply the server sends after the operation so the client cursor
// mirrors the server's. One writer and one reader of each, used by both
// sides.
//
// Invariants: 1. a bookmark is never longer than the limit its reader was
// given; 2. a position block is 4 parameters, a state reply 10, in the order
// of the table in protocol.md.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/param_reader.h"

namespace korvel::wire {

using TParamList = std::vector<std::vector<std::uint8_t>>;

// The data header keeps its last-update time as days since 1 January 0001
// minus this offset; the wire carries days since 30 December 1899.
inline constexpr double kStoredDateOffset = 693594.0;
// The wire's date-time as the data header stores it (693594.0 stores 0.0).
inline double StoredLastUpdated(double wireDays) { return wireDays - kStoredDateOffset; }

struct TPositionBlock {
  std::int32_t Handle = 0;
  std::vector<std::uint8_t> Bookmark;  // the current key, or 4 bytes in natural order
  bool Bof = false;
  bool Eof = false;

  void AppendTo(TParamList& params) const;
  // A bookmark longer than maxBookmark is refused (15002).
  static TPositionBlock Read(TParamReader& reader, std::size_t maxBookmark);
};

struct TCursorStateReply {
  std::int32_t Logical = 0;      // within the active range and filters; 0 none
  std::int32_t Physical = 0;     // 0 when no record is visible
  std::int32_t Visible = 0;      // records visible through range and filters
  std::int32_t Slots = 0;        // record slots of the data file
  std::int32_t LastAutoInc = 0;  // the table's auto-increment counter
  double LastUpdated = 0;        // days since 30 December 1899
  std::int32_t RecordCount = 0;  // records of the table
  std::vector<std::uint8_t> Bookmark;
  bool Bof = false;
  bool Eof = false;

  void AppendTo(TParamList& params) const;
  static TCursorStateReply Read(TParamReader& reader, std::size_t maxBookmark);
  // The same, leaving Bookmark empty: `bookmark` is its bytes where they
  // lie in the reader's payload.
  static TCursorStateReply ReadInPlace(TParamReader& reader, std::size_t maxBookmark,
                                       std::span<const std::uint8_t>& bookmark);
  bool operator==(const TCursorStateReply&) const = default;
};

// OPENBLOB's last byte (the transient flag, which the server does not read
// as such) with this bit set: a position block follows it, and the reply
// ends with the cursor's state after the value (protocol.md, Decision 49).
inline constexpr std::uint8_t kBlobOpenWithState = 2;

// Parameters as they travel: an int32 length, then the bytes, each.
std::vector<std::uint8_t> PackParams(const TParamList& params);

// Small writers of one parameter each.
void AddInt32(TParamList& params, std::int32_t value);
void AddInt16(TParamList& params, std::int16_t value);
void AddByte(TParamList& params, std::uint8_t value);
void AddBytes(TParamList& params, std::span<const std::uint8_t> bytes);

}  // namespace korvel::wire
