#pragma once

// Seed inputs of record_stream_fuzz: streams made by the stream writer in
// each mode and version gate.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::fuzz {

void WriteRecordStreamSeeds(
    const std::function<void(const std::string& name, const std::vector<std::uint8_t>& bytes)>&
        save);

}  // namespace korvel::fuzz
