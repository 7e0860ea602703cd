#pragma once

// The full-text parameters of a table (stop words, the space and include
// character sets) as stored in a chain of index parameter pages (type 4)
// headed by slot 31's parameter page. The byte layout is in
// docs/formats/text_index_params.md.
//
// The pages come from the file, which another process or a damaged disk
// may have written: every length, count and link is bounded before use,
// and anything that does not hold raises the index-corrupt error (8965)
// naming where it was found. The walk visits each page at most once and
// never more pages than the file holds, so a cycle ends it.
//
// Invariants of a parameter set (CheckInvariants):
//  1. Every stop word is 1..kMaxStopWordLength characters.
//  2. Each character set is exactly kTextCharSetSize bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/engine/engine_hooks.h"

namespace korvel {

inline constexpr std::int32_t kTextCharSetSize = 32;
inline constexpr std::int32_t kMaxTextParamWord = 255;

struct TTextIndexParams {
  std::vector<std::string> StopWords;
  TTextCharSet SpaceChars{};
  TTextCharSet IncludeChars{};

  // The engine's defaults: 22 stop words and the two default sets.
  static TTextIndexParams Defaults();
  bool operator==(const TTextIndexParams&) const = default;
  void CheckInvariants() const;
};

// The pages of one index file, as the chain sees them.
class ITextParamsPages {
 public:
  virtual ~ITextParamsPages() = default;
  // Payload bytes of a page (page size - 13).
  virtual std::int32_t Payload() const = 0;
  // Pages in the file: valid numbers are 1..PageCount().
  virtual std::int32_t PageCount() const = 0;
  // Slot 31's parameter page; 0 when there is none.
  virtual std::int32_t HeadPage() const = 0;
  virtual void SetHeadPage(std::int32_t page) = 0;
  // Page `number` (1..PageCount()): its type, next link and payload.
  virtual void ReadPage(std::int32_t number, std::uint8_t& type, std::int32_t& next,
                        std::vector<std::uint8_t>& payload) = 0;
  virtual void WritePage(std::int32_t number, std::uint8_t type, std::int32_t next,
                         const std::vector<std::uint8_t>& payload) = 0;
  // A page for the chain (from the free chain, or appended).
  virtual std::int32_t AllocPage() = 0;
  // Back to the free chain.
  virtual void FreePage(std::int32_t number) = 0;
  // Raises 8965 with the table's context and `where`.
  [[noreturn]] virtual void RaiseCorrupt(const std::string& where) = 0;
};

class TTextParamsChain {
 public:
  explicit TTextParamsChain(ITextParamsPages& pages) : pages_(pages) {}

  // No parameter page: the defaults.
  TTextIndexParams Read();
  // Writes the set, reusing the head page (or making one) and freeing the
  // old chain's other pages first. A word longer than fits is cut.
  void Write(const TTextIndexParams& params);

 private:
  ITextParamsPages& pages_;
};

}  // namespace korvel
