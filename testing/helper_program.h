#pragma once

#include <string>

namespace korvel::testing {

// The full path of a program the build makes beside the tests (a server, a
// second process for lock tests). `fromTestProgram` is its path relative to
// the folder of the running test program, as the build compiles it in
// (cmake/korvel.cmake, korvel_helper_program): no absolute path reaches a
// test source, so a compiler cache keeps it valid in a clone of the tree at
// another folder.
std::string HelperProgram(const char* fromTestProgram);

}  // namespace korvel::testing
