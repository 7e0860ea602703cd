#pragma once

// Seed inputs of reply_decode_fuzz: replies of each shape the session reads
// (connect, error, lists, callbacks, compressed), plain and enciphered.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::fuzz {

void WriteReplySeeds(
    const std::function<void(const std::string&, const std::vector<std::uint8_t>&)>& save);

}  // namespace korvel::fuzz
