// A forward fetch asks for its next block before the current one is used:
// the request goes out as soon as a full block came (or its first entry is
// taken), so the server's work and the round trip overlap with the
// caller's. It is the same request the next read would send, from the
// same position; only the read that would send it claims its reply.
// Anything else this cursor (or its session) sends first drops it: the
// server cursor then stands past this cursor's position, so a request that
// names no position puts it back first.
#include <algorithm>

#include "cursor/remote/remote_cursor.h"
#include "storage/engine/request_codes.h"
#include "storage/session/data_directory.h"

namespace korvel {

namespace {

// Blocks of one record are not fetched ahead: a caller reading record by
// record may well stop after each.
constexpr std::int32_t kMinAheadCount = 2;

}  // namespace

bool TRemoteCursor::ActsOnServerPosition(std::uint16_t code) {
  switch (code) {
    case REQUEST_LOCKTABLE:
    case REQUEST_COPYTABLE:
    case REQUEST_READNEXTRECORDBLOCK:
    case REQUEST_READPRIORRECORDBLOCK:
    case REQUEST_REFRESHRECORDBLOCK:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK:
      return true;
    default:
      return false;
  }
}

bool TRemoteCursor::SetsServerPosition(std::uint16_t code) {
  switch (code) {
    // The position travels with the request, or the request sets one.
    case REQUEST_SETINDEXNAME:
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_SETTOCURSOR:
    case REQUEST_GETCURRECORD:
    case REQUEST_CLONECURRECORD:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_REFRESH:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_FIND:
    case REQUEST_LOCATE:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
      return true;
    default:
      return false;
  }
}

void TRemoteCursor::BeforeRequest(std::uint16_t code) {
  DropAhead();
  if (!serverAhead_) return;
  if (SetsServerPosition(code)) {
    serverAhead_ = false;
    return;
  }
  if (!open_ || !ActsOnServerPosition(code)) return;
  // A positioned request that changes nothing puts the server cursor where
  // this one stands.
  serverAhead_ = false;
  TRemoteRequest request;
  request.Code = REQUEST_REFRESH;
  AddPosition(request);
  const TRemoteReply reply = Send(request);
  ReadReply(reply, [&](wire::TParamReader& reader) { ReadState(reader); });
}

void TRemoteCursor::DropAhead() {
  if (ahead_ == 0) return;
  const std::uint64_t ticket = ahead_;
  ahead_ = 0;
  // The server read that block (or will, before anything else): its
  // cursor stands past this one's.
  serverAhead_ = true;
  directory_.DropRemoteReply(ticket);
}

void TRemoteCursor::AskAhead(std::uint16_t code, std::int32_t count,
                             std::span<const std::uint8_t> bookmark, bool bof, bool eof) {
  if (!open_ || count < kMinAheadCount) return;
  DropAhead();
  TRemoteRequest request;
  if (code == REQUEST_READNEXTRECORDBLOCK) {
    request = BuildBlockReadRequest(code, count, 0, {}, 0, false);
  } else {
    request.Code = code;
    wire::TPositionBlock position;
    position.Handle = handle_;
    position.Bookmark.assign(bookmark.begin(), bookmark.end());
    position.Bof = bof;
    position.Eof = eof;
    position.AppendTo(request.Params);
    request.AddInt32(count);
  }
  request.PackedReply = true;
  ahead_ = directory_.SendRemoteRequestAhead(request);
  if (ahead_ == 0) return;
  aheadCode_ = code;
  aheadCount_ = count;
  aheadBookmark_.assign(bookmark.begin(), bookmark.end());
  aheadBof_ = bof;
  aheadEof_ = eof;
}

void TRemoteCursor::AskNextReadAhead(bool forward, std::int32_t count) {
  if (aheadAsked_ || !forward || readAhead_.empty()) return;
  aheadAsked_ = true;
  const TBufferedEntry& last = readAhead_.back();
  if (static_cast<std::int32_t>(readAhead_.size()) != bufferCount_ || last.Result != KORVEL_NONE) {
    return;
  }
  const std::span<const std::uint8_t> bookmark(readAheadPayload_.data() + last.BookmarkOffset,
                                               last.BookmarkLength);
  AskAhead(REQUEST_GETNEXTRECORD, count, bookmark, last.State.Bof, last.State.Eof);
}

std::optional<TRemoteReply> TRemoteCursor::ClaimAhead(std::uint16_t code, std::int32_t count) {
  if (ahead_ == 0) return std::nullopt;
  const bool due = aheadCode_ == code && aheadCount_ == count && aheadBof_ == state_.Bof &&
                   aheadEof_ == state_.Eof &&
                   std::equal(aheadBookmark_.begin(), aheadBookmark_.end(),
                              state_.Bookmark.begin(), state_.Bookmark.end());
  if (!due) {
    DropAhead();
    return std::nullopt;
  }
  const std::uint64_t ticket = ahead_;
  ahead_ = 0;
  firstBlock_ = false;
  std::optional<TRemoteReply> reply = directory_.ClaimRemoteReply(ticket);
  if (!reply) {
    // Another request of the session went first and dropped it.
    serverAhead_ = true;
    return std::nullopt;
  }
  lastRequestCode_ = code;
  return reply;
}

}  // namespace korvel
