// The cursor's full-text parameters: loaded once per open from the
// table's parameter chain (text_params_chain.h), written back at close
// when they were changed.

#include <cstring>

#include "cursor/core/cursor_table_side.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/text_params_chain.h"
#include "cursor/remote/remote_cursor.h"
#include "foundation/text.h"
#include "storage/engine/request_codes.h"
#include "storage/table/index_file.h"

namespace korvel {

namespace {

// The chain's pages on the cursor's table: read raw, allocated and freed
// through the cursor's index page chain.
class TCursorTextPages final : public ITextParamsPages {
 public:
  TCursorTextPages(TDataCursor& cursor, TDataTable& table) : cursor_(cursor), table_(table) {}

  std::int32_t Payload() const override {
    return static_cast<std::int32_t>(table_.IndexFile().PageSize()) -
           static_cast<std::int32_t>(kIndexPageHeaderSize);
  }
  std::int32_t PageCount() const override { return table_.IndexFile().GetBufferCount(); }
  std::int32_t HeadPage() const override { return table_.GetIndexParamsPage(kFullTextSlot); }
  void SetHeadPage(std::int32_t page) override { table_.SetIndexParamsPage(kFullTextSlot, page); }

  void ReadPage(std::int32_t number, std::uint8_t& type, std::int32_t& next,
                std::vector<std::uint8_t>& payload) override {
    TPage* page = nullptr;
    (void)table_.GetIndexPage(nullptr, kNoIndexSlot, number, page);
    type = page->GetPageType();
    next = page->GetNextPage();
    payload.assign(page->Data(), page->Data() + page->DataSize());
    table_.ReleaseIndexPage(page);
  }

  void WritePage(std::int32_t number, std::uint8_t type, std::int32_t next,
                 const std::vector<std::uint8_t>& payload) override {
    TPage* page = nullptr;
    (void)table_.GetIndexPage(nullptr, kNoIndexSlot, number, page);
    page->SetPageType(type);
    page->SetNextPage(next);
    page->SetPriorPage(0);
    page->ResizeToPayload();
    std::memcpy(page->Data(), payload.data(),
                std::min<std::size_t>(payload.size(), static_cast<std::size_t>(page->DataSize())));
    page->SetDirty(true);
    table_.ReleaseIndexPage(page);
  }

  std::int32_t AllocPage() override {
    TPage* page = cursor_.AllocTextParamsPage();
    const std::int32_t number = page->Number();
    table_.ReleaseIndexPage(page);
    return number;
  }

  void FreePage(std::int32_t number) override {
    TPage* page = nullptr;
    (void)table_.GetIndexPage(nullptr, kNoIndexSlot, number, page);
    cursor_.FreeIndexPage(*page);
    table_.ReleaseIndexPage(page);
  }

  void RaiseCorrupt(const std::string& where) override {
    cursor_.RaiseTableError(KORVEL_INDEXCORRUPT, where);
    throw std::logic_error("unreachable");
  }

 private:
  TDataCursor& cursor_;
  TDataTable& table_;
};

}  // namespace

void TDataCursor::LoadTextIndexParams() {
  if (textParams_.Loaded()) return;
  side_->ReadTextIndexParams();
  textParams_.MarkLoaded();
}

void TDataCursor::ReadRemoteTextIndexParams() {
  // The server's cursor reads its table's chain; the words and both sets
  // come back as the chain holds them.
  const TRemoteTextParams remote = Remote(REQUEST_TEXTINDEXPARAMS).TextIndexParams();
  TTextIndexParams params;
  params.StopWords = remote.StopWords;
  params.SpaceChars = TextToCharSet(remote.SpaceChars);
  params.IncludeChars = TextToCharSet(remote.IncludeChars);
  textParams_.Take(params, LocaleId());
}

void TDataCursor::ReadTextIndexParams() {
  TDataTable& table = OpenTable();
  // A read that fails leaves no parameters behind.
  textParams_.Take(TTextIndexParams{}, LocaleId());
  TTextIndexParams params;
  {
    TTableLockGuard guard(table);
    TCursorTextPages pages(*this, table);
    params = TTextParamsChain(pages).Read();
  }
  textParams_.Take(params, LocaleId());
}

void TDataCursor::WriteTextIndexParams() {
  if (!textParams_.Changed()) return;
  TDataTable& table = OpenTable();
  const TTextIndexParams params = textParams_.Params();
  {
    TTableLockGuard guard(table);
    TCursorTextPages pages(*this, table);
    TTextParamsChain(pages).Write(params);
  }
  textParams_.MarkWritten();
}

bool TDataCursor::TextParamsImplied(const TDataTable& table) const {
  if (!table.GetIndexDescriptor(kFullTextSlot).IsEmpty()) return false;
  // Loaded from no chain and not set since: the defaults themselves.
  if (textParams_.Loaded() && !textParams_.Changed() && table.GetIndexParamsPage(kFullTextSlot) == 0) return true;
  static const TTextIndexParams defaults = TTextIndexParams::Defaults();
  return textParams_.Holds(defaults);
}

const TLocaleStringList& TDataCursor::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return textParams_.StopWords();
}

TTextCharSet TDataCursor::GetTextIndexSpaceChars() {
  LoadTextIndexParams();
  return textParams_.SpaceChars();
}

TTextCharSet TDataCursor::GetTextIndexIncludeChars() {
  LoadTextIndexParams();
  return textParams_.IncludeChars();
}

void TDataCursor::SetTextIndexParams(const TLocaleStringList* stopWords,
                                     const TTextCharSet& spaceChars,
                                     const TTextCharSet& includeChars) {
  // What was set is what the cursor now holds; no load may replace it.
  textParams_.Set(stopWords, spaceChars, includeChars, LocaleId());
}

}  // namespace korvel
