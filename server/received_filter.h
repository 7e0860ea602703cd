#pragma once
// The server's handling of an expression filter a client sent: the tree's
// bytes read in the tree reader's received mode (renumbered from the older
// node kinds for old clients), typed against the cursor's own fields by
// name, and added to the cursor as a filter that owns the tree. Anything
// malformed raises an engine error before any record is evaluated.

#include <cstdint>
#include <span>

namespace korvel {

class TDataCursor;
class TFilter;

TFilter* AddReceivedExpressionFilter(TDataCursor& cursor, std::span<const std::uint8_t> buffer,
                                     std::int64_t clientVersion, bool afterOthers,
                                     bool withCosts);

}  // namespace korvel
