#pragma once

// The value a custom-function handler returns, as the engine wants it: the
// bytes of the declared result type, or nothing for NULL.
//
// Empty and Null give NULL. A BLOB result takes only a text (its characters
// and a terminating zero, whole). Any other result is first made a value of
// the variant's own engine type and then converted to the declared type;
// the buffer is sized to the value, so a long text is cut by the
// conversion (a string result holds at most 512 characters) and never
// overruns it. A value that does not convert gives NULL.

#include <cstdint>
#include <vector>

#include "framework/variant.h"

namespace korvel {

std::vector<std::uint8_t> ConvertCustomResult(const TVariant& value, std::uint8_t resultType,
                                              std::uint8_t resultSubType);

}  // namespace korvel
