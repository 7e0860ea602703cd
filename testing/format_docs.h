#pragma once

#include <filesystem>
#include <string>

namespace korvel::testing {

// The byte-format document `name` (e.g. "frames.md") of the source tree's
// docs/formats/, which tests compare with the offsets the code uses.
//
// The source tree's path is compiled into this one file only: a test
// program's own sources carry no absolute path, so a compiler cache keeps
// them valid when the tree is cloned to another folder.
std::filesystem::path FormatDocPath(const std::string& name);

}  // namespace korvel::testing
