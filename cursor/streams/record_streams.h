#pragma once

// The binary record streams of a local, open cursor (record_stream_format.h
// holds the bytes): saving the records (record_stream_save.cpp) and
// appending or applying a stream (record_stream_load.cpp). Each run keeps
// its reader or writer for the call only; the cursor's SaveToStream /
// LoadFromStream check the cursor and the mode and hand a remote one to
// its server.

#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

class TDataCursor;

// Mode 0 plain records, 1 with record headers, 2 only the changed records
// of a cached-update copy.
std::vector<std::uint8_t> SaveRecordStream(TDataCursor& cursor, std::uint8_t mode);
// Appends (modes 0, 1) or applies (mode 2) the stream.
void LoadRecordStream(TDataCursor& cursor, std::span<const std::uint8_t> data, std::uint8_t mode);

}  // namespace korvel
