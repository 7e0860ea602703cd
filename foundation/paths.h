#pragma once

// The path and file-name rules by which the engine recognises database
// directories, table names and the in-memory database "Memory".
//
// The engine's internal separator is '\' (NormalizeSlashes turns every '/'
// into it; the platform file layer turns '\' back into '/' at the OS). The
// routines below also take a '/' they meet as a separator, so a path that
// was not normalised is read the same way; a separator they add is '\'.
// "Trimmed" removes leading and trailing blanks and control characters.
// Results are never cut to the short-string limit (see text.h).

#include <string>
#include <string_view>

namespace korvel {

inline constexpr char PathDelimiter[] = "\\";
inline constexpr char SlashDelimiter[] = "/";
inline constexpr char DriveDelimiter[] = ":";
inline constexpr char ExtensionDelimiter[] = ".";

// True for '\' and '/'.
bool IsPathSeparator(char c);

// Every '/' replaced by '\'.
std::string NormalizeSlashes(std::string_view path);

// Trimmed; '\' appended unless empty or already ending in a separator.
std::string AddTrailingBackslash(std::string_view path);
// Trimmed; one final / first separator removed.
std::string RemoveTrailingBackslash(std::string_view path);
std::string RemoveLeadingBackslash(std::string_view path);
// Trimmed; every final / first separator removed.
std::string RemoveTrailingBackslashes(std::string_view path);
std::string RemoveLeadingBackslashes(std::string_view path);
// Leading, then trailing separators removed.
std::string TrimBackslashes(std::string_view path);

// The extension is the text from the last '.' when that '.' stands after
// the last separator. It is removed when the given extension (with its '.')
// is empty or equals it under CompareNames; otherwise the name is returned
// unchanged.
std::string RemoveExtension(std::string_view name, std::string_view extension);
// The trimmed name with its extension replaced by new_extension when it
// equals old_extension under CompareNames, else with new_extension appended.
std::string ForceExtension(std::string_view name, std::string_view oldExtension,
                           std::string_view newExtension);
// The file-name part of the path (after the last separator or ':') passed
// through RemoveExtension.
std::string BaseFileName(std::string_view path, std::string_view extension);
// True when the name contains ':' or a separator: a path, not a bare table
// or database name.
bool IsPathName(std::string_view name);
// True when the directory without its leading and trailing separators is
// "Memory" in any letter case: the in-memory database.
bool IsMemoryDirectory(std::string_view directory);

}  // namespace korvel
