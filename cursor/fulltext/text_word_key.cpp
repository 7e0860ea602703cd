/*
 * Packs a field number, a word and a RecordID into one fixed-size key, takes such a key apart
 * again and checks its form. Both numbers are written most significant byte first, so keys
 * compared byte by byte run by field, then word, then RecordID. No state is kept between calls.
 */
#include "cursor/fulltext/text_word_key.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "foundation/ordered_keys.h"
#include "storage/engine/engine_hooks.h"

namespace korvel {

static_assert(kMaxTextWordLength + 1 == kTextWordAreaSize);

void BuildTextWordKey(std::uint32_t locale, std::int16_t fieldNumber, std::string_view word,
                      std::int32_t recordId, std::uint8_t* out) {
  using namespace text_word_key_offset;
  // The zeros laid down here become the padding and the terminator, as the copy below brings in
  // the word's bytes alone.
  std::memset(out, 0, kTextWordKeyLength);
  out[kFlag] = kTextWordKeyFlag;
  WordKey(static_cast<std::uint16_t>(fieldNumber), out + kFieldNumber);
  // A zero byte would end the word early; the splitter never keeps one,
  // but the area must stay a terminated word whatever it is given.
  std::string text(word.substr(0, std::min(word.find('\0'), kMaxTextWordLength)));
  LocaleUpperCase(locale, text);
  std::memcpy(out + kWord, text.data(), text.size());
  IntegerKey(recordId, out + kRecordID);
}

TTextWordKeyParts DecodeTextWordKey(const std::uint8_t* key) {
  using namespace text_word_key_offset;
  TTextWordKeyParts parts;
  parts.Flag = key[kFlag];
  parts.FieldNumber = static_cast<std::int16_t>((key[kFieldNumber] << 8) | key[kFieldNumber + 1]);
  const auto* word = reinterpret_cast<const char*>(key + kWord);
  parts.Word.assign(word, strnlen(word, kTextWordAreaSize));
  // With the sign bit flipped, RecordID 5 is stored as 80 00 00 05 and -1 as 7F FF FF FF, so
  // negative ids sort before 0; the XOR below flips the bit back.
  const std::uint32_t id = (std::uint32_t{key[kRecordID]} << 24) |
                           (std::uint32_t{key[kRecordID + 1]} << 16) |
                           (std::uint32_t{key[kRecordID + 2]} << 8) | key[kRecordID + 3];
  parts.RecordID = static_cast<std::int32_t>(id ^ 0x80000000u);
  return parts;
}

void CheckTextWordKey(const std::uint8_t* key) {
  using namespace text_word_key_offset;
  if (key[kFlag] != kTextWordKeyFlag) throw std::logic_error("text word key invariant 1: flag");
  const std::uint8_t* word = key + kWord;
  std::size_t length = 0;
  while (length < kTextWordAreaSize && word[length] != 0) ++length;
  // An empty word is refused, and so is a length of 61, which means the area has no terminating
  // zero.
  if (length == 0 || length > kMaxTextWordLength)
    throw std::logic_error("text word key invariant 2: word length");
  for (std::size_t i = length; i < kTextWordAreaSize; ++i) {
    if (word[i] != 0) throw std::logic_error("text word key invariant 2: bytes after the word");
  }
}

}  // namespace korvel
