#pragma once

// The X12 text the utility works on: the normaliser that puts every segment
// of an interchange file on a line of its own, and the splitter that cuts
// one segment line into its elements.
//
// An interchange starts with the ISA segment, 106 characters long: its 4th
// character is the element separator, its 105th the component separator and
// its 106th the segment terminator. The normaliser learns the terminator
// from the 106th counted character (line breaks among the first 104 are not
// counted) and rewrites the file: the ISA segment ends with its terminator
// and a CR, every later segment with its terminator and an LF; other line
// breaks go. A CR or LF terminator stays as it is, and the other line-break
// character goes. A Ctrl-Z that is the file's last byte is the old text-file
// end mark and is dropped; one inside the file is an ordinary byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/strings.h"

namespace korvel {

inline constexpr std::size_t kIsaSegmentLength = 106;
// Files above this size are refused rather than read into memory.
inline constexpr std::int64_t kMaxSegmentFileSize = std::int64_t{1} << 30;

// The normalised form of `input`. False, with `output` untouched, when the
// input has no terminator to learn: its counted characters do not begin
// with "ISA" or number fewer than 106.
[[nodiscard]] bool NormalizeSegmentBytes(std::string_view input, std::string& output);

// Normalises the file at `path` in place. A missing file is left alone (no
// file is made). A file without an ISA header of full length is left as it
// is. The new contents take the file's place through a crash-safe
// replacement that keeps its permission bits. A file that cannot be
// rewritten (no write bit, or a folder that refuses the new file) is left
// as it is, without an error. Read and other write failures raise
// EInOutError, and the file is then byte for byte as before, with no
// temporary file left beside it.
void NormalizeSegmentFile(const std::string& path);

// Fills `elements` (cleared first) with the elements of `line`: the texts
// between occurrences of `separator` (an empty separator never occurs),
// then the rest of the line up to the first `terminator` found at its
// second character or later; a rest that holds no terminator or begins
// with it is taken whole.
void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          TStrings& elements);
void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          std::vector<std::string>& elements);
// The same elements as views into `line` (valid while it is).
void SplitSegmentElements(std::string_view line, std::string_view separator, std::string_view terminator,
                          std::vector<std::string_view>& elements);

}  // namespace korvel
