/*
 * Turns cursor positions and cursor states into lists of byte parameters and back. The AppendTo
 * methods add one parameter per field, PackParams joins a list into one run of bytes, and the Read
 * methods take the fields from a TParamReader in the order they were written. Fields carry no
 * names or tags, so a writer and its reader have to change together.
 */
#include "wire/cursor_blocks.h"

#include <cstring>

#include "wire/byte_order.h"
#include "wire/wire_error.h"

namespace korvel::wire {

void AddInt32(TParamList& params, std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  Store32(bytes.data(), static_cast<std::uint32_t>(value));
  params.push_back(std::move(bytes));
}

void AddInt16(TParamList& params, std::int16_t value) {
  std::vector<std::uint8_t> bytes(2);
  Store16(bytes.data(), static_cast<std::uint16_t>(value));
  params.push_back(std::move(bytes));
}

void AddByte(TParamList& params, std::uint8_t value) { params.push_back({value}); }

void AddBytes(TParamList& params, std::span<const std::uint8_t> bytes) {
  params.emplace_back(bytes.begin(), bytes.end());
}

void TPositionBlock::AppendTo(TParamList& params) const {
  AddInt32(params, Handle);
  AddBytes(params, Bookmark);
  AddByte(params, Bof ? 1 : 0);
  AddByte(params, Eof ? 1 : 0);
}

TPositionBlock TPositionBlock::Read(TParamReader& reader, std::size_t maxBookmark) {
  TPositionBlock block;
  block.Handle = reader.ReadInt32();
  const std::span<const std::uint8_t> bookmark = reader.Next(maxBookmark);
  block.Bookmark.assign(bookmark.begin(), bookmark.end());
  block.Bof = reader.ReadBool();
  block.Eof = reader.ReadBool();
  return block;
}

void TCursorStateReply::AppendTo(TParamList& params) const {
  AddInt32(params, Logical);
  AddInt32(params, Physical);
  AddInt32(params, Visible);
  AddInt32(params, Slots);
  AddInt32(params, LastAutoInc);
  std::vector<std::uint8_t> date(8);
  std::uint64_t bits = 0;
  // The double travels as its 64-bit pattern, so no rounding occurs; memcpy gets at the bits
  // without breaking the aliasing rules.
  std::memcpy(&bits, &LastUpdated, 8);
  Store64(date.data(), bits);
  params.push_back(std::move(date));
  AddInt32(params, RecordCount);
  AddBytes(params, Bookmark);
  AddByte(params, Bof ? 1 : 0);
  AddByte(params, Eof ? 1 : 0);
}

// `bookmark` refers to the payload's own bytes, so it must not be used after they are gone or
// overwritten. It is set before the counts are checked and may therefore be changed even when this
// throws.
TCursorStateReply TCursorStateReply::ReadInPlace(TParamReader& reader, std::size_t maxBookmark,
                                                 std::span<const std::uint8_t>& bookmark) {
  TCursorStateReply state;
  state.Logical = reader.ReadInt32();
  state.Physical = reader.ReadInt32();
  state.Visible = reader.ReadInt32();
  state.Slots = reader.ReadInt32();
  state.LastAutoInc = reader.ReadInt32();
  const std::uint64_t bits = static_cast<std::uint64_t>(reader.ReadInt64());
  std::memcpy(&state.LastUpdated, &bits, 8);
  state.RecordCount = reader.ReadInt32();
  bookmark = reader.Next(maxBookmark);
  state.Bof = reader.ReadBool();
  state.Eof = reader.ReadBool();
  // Counts a peer sent: a negative one would pass into the table's shared
  // counters and everything the client works out from them.
  if (state.Visible < 0 || state.Slots < 0 || state.RecordCount < 0) {
    ThrowOverrun("cursor state: a negative count");
  }
  return state;
}

TCursorStateReply TCursorStateReply::Read(TParamReader& reader, std::size_t maxBookmark) {
  std::span<const std::uint8_t> bookmark;
  TCursorStateReply state = ReadInPlace(reader, maxBookmark, bookmark);
  // The copy gives the state its own bookmark, independent of the reader's payload.
  state.Bookmark.assign(bookmark.begin(), bookmark.end());
  return state;
}

// An empty parameter still takes its four length bytes: a list of one 1-byte and one empty
// parameter packs into 5 + 4 = 9 bytes.
std::vector<std::uint8_t> PackParams(const TParamList& params) {
  std::vector<std::uint8_t> out;
  for (const auto& param : params) {
    std::uint8_t length[4];
    Store32(length, static_cast<std::uint32_t>(param.size()));
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), param.begin(), param.end());
  }
  return out;
}

}  // namespace korvel::wire
