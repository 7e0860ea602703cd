#pragma once

// What a table keeps of the password that opened it: the text, its MD5
// digest and the Blowfish context keyed by the digest. The context is held
// by shared ownership: a session's password entry and every table opened
// with it hold the same context, and it lives until the last of them is
// gone, so a table that flushes after its session dropped the entry (or
// was destroyed) still enciphers with a live context.
//
// An encrypted table stores a 16-byte check block: the digest enciphered
// with the context keyed by that digest. A password opens the table when
// deciphering the block with its context gives its digest back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/md5.h"

namespace korvel {

class TDataEngine;
class TCipherContext;

using TCheckBlock = std::array<std::uint8_t, 16>;

// Passwords are short strings: longer texts are cut to this many bytes.
inline constexpr std::size_t kMaxPasswordLength = 255;

class TTablePassword {
 public:
  explicit TTablePassword(TDataEngine& engine);
  virtual ~TTablePassword();
  TTablePassword(const TTablePassword&) = delete;
  TTablePassword& operator=(const TTablePassword&) = delete;

  TDataEngine& Engine() const { return engine_; }
  const std::string& Password() const { return password_; }
  const TDigest& Digest() const { return digest_; }
  bool HasCipher() const { return cipher_ != nullptr; }
  // How many holders share the context (tests).
  long CipherUseCount() const { return cipher_.use_count(); }

  // Stores the text (cut to 255), its digest and a new context keyed by the
  // digest. A failing context creation leaves the entry as it was.
  void SetPassword(std::string_view text);
  // True when deciphering a copy of the block gives the digest back.
  [[nodiscard]] bool CheckBlock(const TCheckBlock& block) const;
  // The check block a table encrypted with this password stores.
  TCheckBlock MakeCheckBlock() const;
  // Exact byte comparison (texts cut to 255 as SetPassword cuts them):
  // collation could call different passwords equal.
  bool Matches(std::string_view text) const;
  // Copies text and digest and shares the other's context.
  void Assign(const TTablePassword& other);

  // Whole 8-byte blocks in place, the chain reset per buffer. Without a
  // context: std::logic_error.
  void EncryptBuffer(void* data, std::size_t length) const;
  void DecryptBuffer(void* data, std::size_t length) const;

  // The text cut as a short string.
  static std::string_view ShortPassword(std::string_view text);

 private:
  TDataEngine& engine_;
  std::string password_;
  TDigest digest_{};
  std::shared_ptr<TCipherContext> cipher_;
};

}  // namespace korvel
