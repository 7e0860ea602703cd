#include "storage/table/table_file.h"

#include <cstdio>
#include <exception>
#include <string>

#include "storage/engine/engine_error.h"

namespace korvel {

void CloseFromDestructor(TBufferedFile& file) noexcept {
  std::string what;
  try {
    file.Close();
    return;
  } catch (const EKORVELEngineError& error) {
    what = error.what();
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = "unknown failure";
  }
  // Nobody is left to raise to: say what was lost rather than drop it
  // without a word. The header was not published over the lost buffers.
  try {
    std::fprintf(stderr, "korvel: closing %s (table %s) failed, changes not written: %s\n",
                 file.FileName().c_str(), file.GetTableName().c_str(), what.c_str());
  } catch (...) {
    std::fputs("korvel: closing a table file failed, changes not written\n", stderr);
  }
}

}  // namespace korvel
