// Reading and writing the full-text parameter chain.

#include "cursor/core/text_params_chain.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"
#include "storage/format/little_endian.h"
#include "storage/format/table_format.h"

namespace korvel {

namespace {

// A piece is this 4-byte length followed by that many bytes; the word count that opens the head
// page is a bare 4-byte number.
constexpr std::int32_t kLengthSize = 4;

// Walks the chain for reading: each page once, never beyond the file.
class TChainReader {
 public:
  explicit TChainReader(ITextParamsPages& pages)
      : pages_(pages),
        payloadSize_(pages.Payload()),
        visited_(static_cast<std::size_t>(std::max(pages.PageCount(), 0)) + 1, false) {}

  void Start(std::int32_t head) { Load(head, "head"); }

  std::int32_t ReadCount() {
    // The word count opens the first page.
    if (payloadSize_ < kLengthSize) Fail("a page too small for the word count");
    // Leaves pos_ on the first piece. Only the head page carries a count: a page reached through a
    // link starts with a piece at offset 0.
    pos_ = kLengthSize;
    return le::LoadI32(payload_.data());
  }

  // The length of the next piece; pos_ then stands on its bytes.
  std::int32_t ReadLength() {
    // A turn returns a length, raises, or moves on to the next page. Load refuses a page already
    // visited, so damaged links cannot keep the loop running.
    for (;;) {
      if (pos_ + kLengthSize <= payloadSize_) {
        const std::int32_t length = le::LoadI32(payload_.data() + pos_);
        // This bound comes first: it keeps the sum in the check below from overflowing when a
        // damaged page gives a huge length.
        if (length < 0 || length > payloadSize_ - kLengthSize)
          Fail("a piece of length " + std::to_string(length));
        // Length 0 marks padding. With a payload of 40, the count and the word "the" fill bytes 0
        // to 10; a 36-byte set piece no longer fits, so the zeros at 11 send the reader to the
        // next page.
        if (length > 0) {
          // A writer never splits a piece: one that runs past the page is
          // damage, not a continuation.
          if (pos_ + kLengthSize + length > payloadSize_)
            Fail("a piece running past its page");
          pos_ += kLengthSize;
          return length;
        }
      }
      // The rest of the page is padding: the piece starts the next page.
      if (next_ == 0) Fail("a missing next page");
      Load(next_, "continuation");
    }
  }

  // Relies on ReadLength having just checked that length bytes from pos_ lie inside the page; it
  // checks nothing itself.
  std::string ReadBytes(std::int32_t length) {
    std::string text(reinterpret_cast<const char*>(payload_.data() + pos_),
                     static_cast<std::size_t>(length));
    pos_ += length;
    return text;
  }

  [[noreturn]] void Fail(const std::string& what) {
    pages_.RaiseCorrupt("full-text parameters, page " + std::to_string(page_) + ": " + what);
    throw std::logic_error("page store did not raise");
  }

 private:
  void Load(std::int32_t number, const char* role) {
    if (number < 1 || number > pages_.PageCount())
      pages_.RaiseCorrupt(std::string("full-text parameters: ") + role + " page " +
                          std::to_string(number) + " outside the file");
    // The range check has to come before this one, since number indexes visited_ here.
    if (visited_[static_cast<std::size_t>(number)])
      pages_.RaiseCorrupt("full-text parameters: page " + std::to_string(number) +
                          " reached twice");
    visited_[static_cast<std::size_t>(number)] = true;
    page_ = number;
    std::uint8_t type = 0;
    pages_.ReadPage(number, type, next_, payload_);
    if (type != kPageParams) Fail(std::string(role) + " page of type " + std::to_string(type));
    // Reads are bounded by payloadSize_, not by payload_.size(), so the two must agree before a
    // byte is used.
    if (static_cast<std::int32_t>(payload_.size()) != payloadSize_) Fail("a short page");
    pos_ = 0;
  }

  ITextParamsPages& pages_;
  std::int32_t payloadSize_;
  std::vector<bool> visited_;
  std::vector<std::uint8_t> payload_;
  std::int32_t page_ = 0;
  std::int32_t next_ = 0;
  std::int32_t pos_ = 0;
};

// Builds the chain's pages for writing.
class TChainWriter {
 public:
  TChainWriter(ITextParamsPages& pages, std::int32_t head)
      : pages_(pages),
        payloadSize_(pages.Payload()),
        page_(head),
        payload_(static_cast<std::size_t>(payloadSize_), 0) {}

  // Keeps the bytes whole on one page, moving to a new page when they do not fit; size must not
  // exceed one page's payload. A full page is written only once its successor is allocated,
  // because it stores the link to it.
  void Put(const std::uint8_t* bytes, std::int32_t size) {
    if (pos_ + size > payloadSize_) {
      const std::int32_t next = pages_.AllocPage();
      pages_.WritePage(page_, kPageParams, next, payload_);
      page_ = next;
      // Old bytes left here could be read as a length; ReadLength takes zeros as the end of a
      // page's pieces.
      std::fill(payload_.begin(), payload_.end(), 0);
      pos_ = 0;
    }
    std::memcpy(payload_.data() + pos_, bytes, static_cast<std::size_t>(size));
    pos_ += size;
  }

  void PutPiece(const void* bytes, std::int32_t length) {
    // Length and bytes go to Put as one block, so a page break cannot fall between them.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(kLengthSize + length));
    le::StoreI32(piece.data(), length);
    if (length > 0) std::memcpy(piece.data() + kLengthSize, bytes, static_cast<std::size_t>(length));
    Put(piece.data(), static_cast<std::int32_t>(piece.size()));
  }

  // The last page exists only in memory until this runs; its link of 0 ends the chain.
  void Finish() { pages_.WritePage(page_, kPageParams, 0, payload_); }

 private:
  ITextParamsPages& pages_;
  std::int32_t payloadSize_;
  std::int32_t page_;
  std::vector<std::uint8_t> payload_;
  std::int32_t pos_ = 0;
};

}  // namespace

TTextIndexParams TTextIndexParams::Defaults() {
  TTextIndexParams params;
  TLocaleStringList words;
  TDataEngine::GetDefaultTextIndexParams(words, params.SpaceChars, params.IncludeChars);
  for (int i = 0; i < words.Count(); ++i) params.StopWords.push_back(words[i]);
  return params;
}

void TTextIndexParams::CheckInvariants() const {
  for (const auto& word : StopWords)
    if (word.empty() || word.size() > static_cast<std::size_t>(kMaxTextParamWord))
      throw std::logic_error("text parameters 1: a stop word of length " +
                             std::to_string(word.size()));
  static_assert(std::tuple_size_v<TTextCharSet> == kTextCharSetSize,
                "text parameters 2: a character set is 32 bytes");
}

TTextIndexParams TTextParamsChain::Read() {
  const std::int32_t head = pages_.HeadPage();
  if (head == 0) return TTextIndexParams::Defaults();
  TChainReader reader(pages_);
  reader.Start(head);
  TTextIndexParams params;
  const std::int32_t count = reader.ReadCount();
  if (count < 0) reader.Fail("a word count of " + std::to_string(count));
  // A count larger than the chain holds needs no bound of its own: each word uses up bytes, and
  // running out of pages raises the corrupt error.
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t length = reader.ReadLength();
    if (length > kMaxTextParamWord) reader.Fail("a word of " + std::to_string(length) + " bytes");
    params.StopWords.push_back(reader.ReadBytes(length));
  }
  // Nothing on the page says which set is which; they are told apart by order alone, the same
  // order in which Write puts them.
  for (TTextCharSet* set : {&params.SpaceChars, &params.IncludeChars}) {
    const std::int32_t length = reader.ReadLength();
    // Only a whole set is a set: any other length would run past it.
    if (length != kTextCharSetSize) reader.Fail("a character set of " + std::to_string(length) + " bytes");
    const std::string bytes = reader.ReadBytes(length);
    std::memcpy(set->data(), bytes.data(), set->size());
  }
  return params;
}

void TTextParamsChain::Write(const TTextIndexParams& params) {
  const std::int32_t pageCount = pages_.PageCount();
  std::int32_t head = pages_.HeadPage();
  // A head outside the file is treated as no head: a new page is allocated and the slot is pointed
  // at it.
  if (head < 1 || head > pageCount) head = 0;

  // The old chain behind the head goes back to the free chain first; a
  // damaged link just ends the walk (those pages are lost, not reused).
  if (head != 0) {
    std::vector<bool> seen(static_cast<std::size_t>(pageCount) + 1, false);
    // Marking the head keeps a link back to it from listing it among the pages to free; it is
    // reused below.
    seen[static_cast<std::size_t>(head)] = true;
    std::vector<std::int32_t> old;
    std::vector<std::uint8_t> payload;
    std::uint8_t type = 0;
    std::int32_t next = 0;
    pages_.ReadPage(head, type, next, payload);
    while (next >= 1 && next <= pageCount && !seen[static_cast<std::size_t>(next)]) {
      seen[static_cast<std::size_t>(next)] = true;
      const std::int32_t page = next;
      pages_.ReadPage(page, type, next, payload);
      // A page of another type is not taken as the chain's own: it is not freed, and nothing
      // behind it is followed.
      if (type != kPageParams) break;
      old.push_back(page);
    }
    for (const std::int32_t page : old) pages_.FreePage(page);
  } else {
    head = pages_.AllocPage();
    pages_.SetHeadPage(head);
  }

  // A word may take 255 bytes, or less on a small page: with a payload of 100, room is 96 because
  // the length takes 4.
  const std::int32_t room = std::min(kMaxTextParamWord, pages_.Payload() - kLengthSize);
  std::vector<std::string> words;
  for (const auto& word : params.StopWords) {
    if (word.empty()) continue;  // an empty piece is padding on the page
    words.push_back(word.substr(0, static_cast<std::size_t>(std::max(room, 1))));
  }
  TChainWriter writer(pages_, head);
  std::uint8_t countBytes[kLengthSize];
  // Counts the words kept, not those passed in: a skipped empty word would otherwise make Read
  // take a character set for a word.
  le::StoreI32(countBytes, static_cast<std::int32_t>(words.size()));
  writer.Put(countBytes, kLengthSize);
  for (const auto& word : words)
    writer.PutPiece(word.data(), static_cast<std::int32_t>(word.size()));
  writer.PutPiece(params.SpaceChars.data(), kTextCharSetSize);
  writer.PutPiece(params.IncludeChars.data(), kTextCharSetSize);
  writer.Finish();
}

}  // namespace korvel
