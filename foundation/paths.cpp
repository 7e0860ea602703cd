/*
 * Each routine works on a string_view into the caller's characters and copies into a new
 * std::string only for its result, so inputs are never modified. Most of the separator routines
 * trim first, while the extension rules share one search for the last dot. BaseFileName and
 * IsMemoryDirectory are built from these smaller steps, and name comparisons go through
 * CompareNames.
 */
#include "foundation/paths.h"

#include <algorithm>

#include "foundation/locale_collation.h"

namespace korvel {

namespace {

constexpr char kMemoryDatabaseName[] = "Memory";

std::string_view Trimmed(std::string_view text) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and would
  // be trimmed as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Position of the '.' that starts the name's extension, or npos.
std::size_t ExtensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const std::size_t separator = name.find_last_of("\\/");
  // A dot in a directory name does not count: in "a.b\c" the dot is at 1 and the separator at 3,
  // so there is no extension.
  if (separator != std::string_view::npos && separator > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string NormalizeSlashes(std::string_view path) {
  std::string result(path);
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string result(Trimmed(path));
  // An empty path stays empty; adding a separator would turn it into "\".
  if (!result.empty() && !IsPathSeparator(result.back())) result.append(PathDelimiter);
  return result;
}

std::string RemoveTrailingBackslash(std::string_view path) {
  std::string_view p = Trimmed(path);
  if (!p.empty() && IsPathSeparator(p.back())) p.remove_suffix(1);
  return std::string(p);
}

std::string RemoveLeadingBackslash(std::string_view path) {
  std::string_view p = Trimmed(path);
  if (!p.empty() && IsPathSeparator(p.front())) p.remove_prefix(1);
  return std::string(p);
}

std::string RemoveTrailingBackslashes(std::string_view path) {
  std::string_view p = Trimmed(path);
  while (!p.empty() && IsPathSeparator(p.back())) p = Trimmed(p.substr(0, p.size() - 1));
  return std::string(p);
}

std::string RemoveLeadingBackslashes(std::string_view path) {
  std::string_view p = Trimmed(path);
  while (!p.empty() && IsPathSeparator(p.front())) p = Trimmed(p.substr(1));
  return std::string(p);
}

std::string TrimBackslashes(std::string_view path) {
  return RemoveTrailingBackslashes(RemoveLeadingBackslashes(path));
}

std::string RemoveExtension(std::string_view name, std::string_view extension) {
  const std::size_t dot = ExtensionStart(name);
  if (dot == std::string_view::npos) return std::string(name);
  if (extension.empty() || CompareNames(name.substr(dot), extension) == 0) {
    return std::string(name.substr(0, dot));
  }
  return std::string(name);
}

std::string ForceExtension(std::string_view name, std::string_view oldExtension,
                           std::string_view newExtension) {
  const std::string_view trimmed = Trimmed(name);
  const std::size_t dot = ExtensionStart(trimmed);
  const std::string_view current =
      dot == std::string_view::npos ? std::string_view() : trimmed.substr(dot);
  std::string result(trimmed);
  // With ".dat" to ".idx", "t.dat" becomes "t.idx" but "t.bak" becomes "t.bak.idx". A name without
  // a dot loses nothing.
  if (CompareNames(current, oldExtension) == 0) {
    result.resize(dot == std::string_view::npos ? trimmed.size() : dot);
  }
  result.append(newExtension);
  return result;
}

std::string BaseFileName(std::string_view path, std::string_view extension) {
  // Counting ':' as a boundary reduces "C:t.dat" to "t.dat".
  const std::size_t separator = path.find_last_of("\\/:");
  const std::string_view file =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  return RemoveExtension(file, extension);
}

bool IsPathName(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool IsMemoryDirectory(std::string_view directory) {
  // Only the outer separators go, so "\Memory\" matches but "C:\Memory" does not.
  return CompareNames(TrimBackslashes(directory), kMemoryDatabaseName) == 0;
}

}  // namespace korvel
