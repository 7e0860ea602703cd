/*
 * Keeps a table password as three matching values: the text cut to the maximum length, its MD5
 * digest, and the cipher context the engine makes from that digest. A check block is the digest
 * enciphered with its own cipher, so a password can be tested against a stored block without the
 * text being stored.
 */
#include "storage/table/table_password.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "storage/engine/data_engine.h"

namespace korvel {

TTablePassword::TTablePassword(TDataEngine& engine) : engine_(engine) {}

TTablePassword::~TTablePassword() = default;

// Text past the limit is ignored, so two passwords that differ only there give the same digest and
// match.
std::string_view TTablePassword::ShortPassword(std::string_view text) {
  return text.substr(0, std::min(text.size(), kMaxPasswordLength));
}

void TTablePassword::SetPassword(std::string_view text) {
  const std::string_view cut = ShortPassword(text);
  const TDigest digest = MD5String(cut);
  // The context first: when it cannot be made, nothing changes.
  std::shared_ptr<TCipherContext> cipher = engine_.InitCrypto(std::span(digest));
  if (!cipher) throw std::logic_error("the crypto-init handler made no context");
  password_.assign(cut);
  digest_ = digest;
  cipher_ = std::move(cipher);
}

bool TTablePassword::CheckBlock(const TCheckBlock& block) const {
  if (!cipher_) return false;
  // Decryption works in place, so the caller's block is copied first.
  TCheckBlock copy = block;
  engine_.DecryptBuffer(*cipher_, copy.data(), copy.size());
  return std::equal(copy.begin(), copy.end(), digest_.begin());
}

// Throws through EncryptBuffer when no password is set, whereas CheckBlock just returns false.
TCheckBlock TTablePassword::MakeCheckBlock() const {
  TCheckBlock block{};
  std::copy(digest_.begin(), digest_.end(), block.begin());
  EncryptBuffer(block.data(), block.size());
  return block;
}

bool TTablePassword::Matches(std::string_view text) const {
  return password_ == ShortPassword(text);
}

void TTablePassword::Assign(const TTablePassword& other) {
  if (&other == this) return;
  password_ = other.password_;
  digest_ = other.digest_;
  // Both objects now share one cipher context; a later SetPassword on either replaces only its own
  // pointer.
  cipher_ = other.cipher_;
}

void TTablePassword::EncryptBuffer(void* data, std::size_t length) const {
  if (!cipher_) throw std::logic_error("password without a cipher context");
  engine_.EncryptBuffer(*cipher_, data, length);
}

void TTablePassword::DecryptBuffer(void* data, std::size_t length) const {
  if (!cipher_) throw std::logic_error("password without a cipher context");
  engine_.DecryptBuffer(*cipher_, data, length);
}

}  // namespace korvel
