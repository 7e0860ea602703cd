#pragma once

// The key of one word in the full-text index (slot 31), 68 bytes:
//
//   0   1  flag, always 1
//   1   2  the table's field number, most significant byte first (WordKey)
//   3  61  the word upper-cased with the table locale, zero-padded
//  64   4  the record's RecordID (IntegerKey: big-endian, sign bit flipped)
//
// Each key is stored with the record's physical record number. The byte
// table is docs/formats/text_word_key.md; the offsets below are the one
// place the code takes them from.
//
// Invariants of a key (CheckTextWordKey):
//  1. The flag byte is 1.
//  2. The word area holds 1..60 non-zero bytes, then only zero bytes: its
//     last byte is always the terminating zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/format/table_format.h"

namespace korvel {

namespace text_word_key_offset {
inline constexpr std::size_t kFlag = 0;
inline constexpr std::size_t kFieldNumber = 1;
inline constexpr std::size_t kWord = 3;
inline constexpr std::size_t kRecordID = 64;
}  // namespace text_word_key_offset

inline constexpr std::uint8_t kTextWordKeyFlag = 1;
// The word area: at most 60 characters and the terminating zero.
inline constexpr std::size_t kTextWordAreaSize = 61;
inline constexpr std::size_t kTextWordKeyLength = kFullTextKeySize;

static_assert(text_word_key_offset::kWord + kTextWordAreaSize == text_word_key_offset::kRecordID);
static_assert(text_word_key_offset::kRecordID + 4 == kTextWordKeyLength);

// Writes the 68 bytes of the key into `out`. The word is upper-cased with
// `locale` and cut to 60 characters, so the area keeps its terminating zero.
void BuildTextWordKey(std::uint32_t locale, std::int16_t fieldNumber, std::string_view word,
                      std::int32_t recordId, std::uint8_t* out);

// A key taken apart (tests and checks).
struct TTextWordKeyParts {
  std::uint8_t Flag = 0;
  std::int16_t FieldNumber = 0;
  std::string Word;
  std::int32_t RecordID = 0;
};
TTextWordKeyParts DecodeTextWordKey(const std::uint8_t* key);

// Throws std::logic_error naming the first broken invariant of the key.
void CheckTextWordKey(const std::uint8_t* key);

}  // namespace korvel
