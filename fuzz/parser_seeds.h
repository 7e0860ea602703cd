#pragma once

// Seed inputs of the text and tree parsers' targets (expression_parser,
// expression_evaluate, expression_received, import_parser, registry_store),
// in each target's input layout, from the cases their tests use.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::fuzz {

using SeedSaver = std::function<void(const std::string& target, const std::string& name,
                                     const std::vector<std::uint8_t>& bytes)>;

void WriteParserSeeds(const SeedSaver& save);

}  // namespace korvel::fuzz
