/*
 * Joins the compiled-in source root and a document name, without checking existence.
 */
#include "testing/format_docs.h"

namespace korvel::testing {

std::filesystem::path FormatDocPath(const std::string& name) {
  return std::filesystem::path(KORVEL_SOURCE_DIR) / "docs" / "formats" / name;
}

}  // namespace korvel::testing
