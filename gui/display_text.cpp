/*
 * Turns 8-bit text into Qt strings and back. ToDisplayText has to guess the encoding, trying
 * strict UTF-8 before Windows-1252; the other two functions use Windows-1252 without guessing.
 */
#include "gui/display_text.h"

#include <QStringDecoder>

#include "gui/cp1252.h"

namespace korvel {

namespace {

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

QString ToDisplayText(std::string_view text) {
  if (!IsAscii(text)) {
    // Stateless: a sequence cut short at the end counts as an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString utf8 = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    // Bytes C3 A9 decode as one character here; a lone E9 is an error and falls through to
    // Windows-1252, which gives the same character.
    if (!decoder.hasError()) return utf8;
  }
  return FromCp1252(text);
}

QString FromCp1252(std::string_view bytes) {
  const std::u16string text = DecodeCp1252(bytes);
  // QString copies the units, so the local buffer may go.
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::string ToCp1252(const QString& text) {
  return EncodeCp1252(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

}  // namespace korvel
