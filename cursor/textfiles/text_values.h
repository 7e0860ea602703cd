#pragma once

// One field value to and from its text in a delimited file:
//   string (type 1)         the text (the writer quotes it, doubling quotes);
//   BLOB                    nothing either way (import stores NULL);
//   date, time, timestamp   the job's date and time formats;
//   float, BCD              the job's decimal separator;
//   every other type        the engine's value conversion from and to text.
// A NULL value has no text.

#include <cstdint>
#include <string>
#include <string_view>

#include "cursor/textfiles/text_job.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataCursor;

// The value of field `field` (a cursor field number) of the record as file
// text into `out`; `quoted` tells whether the writer puts it in double
// quotes. False when the value has no text form.
[[nodiscard]] bool FieldValueToText(const TDataCursor& cursor, std::int32_t field,
                                    const std::uint8_t* record, const TTextTransferJob& job,
                                    std::string& out, bool& quoted);

// Stores the first kMaxValueTextLength characters of `text` into field
// `field` of the record. False when the text does not convert (the field is
// then left as it was).
[[nodiscard]] bool TextToFieldValue(TDataCursor& cursor, std::int32_t field, std::uint8_t* record,
                                    std::string_view text, const TTextTransferJob& job);

// The cursor field (1-based number) of a job's field descriptor: by name,
// or by number when it has no name; 0 when the cursor has none.
std::int32_t ResolveJobField(const TDataCursor& cursor, const FieldDescriptor& wanted);
// The cursor field of that name, or 0.
std::int32_t CursorFieldByName(const TDataCursor& cursor, std::string_view name);

// The text in double quotes, each double quote inside doubled.
void AppendQuotedText(std::string& out, std::string_view text);

}  // namespace korvel
