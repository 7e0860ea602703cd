#pragma once

// Inside gui/ only: 8-bit texts to and from Qt strings.

#include <QString>
#include <string>
#include <string_view>

namespace korvel {

// A caption, message or path for display: UTF-8 when the bytes are valid
// UTF-8 holding more than ASCII (file names on this system are), otherwise
// Windows-1252 (the engine's texts).
QString ToDisplayText(std::string_view text);

// Exactly Windows-1252 both ways (cp1252.h): the memo's lines.
QString FromCp1252(std::string_view bytes);
std::string ToCp1252(const QString& text);

}  // namespace korvel
