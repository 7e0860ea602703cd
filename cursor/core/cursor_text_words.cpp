// The cursor's face of the full-text index: whether the table has one,
// which fields it covers, the word splitter with the table's parameters,
// the one-field word operations (each its own all-or-nothing change), the
// record forms (fulltext/record_words.h) and TEXTSEARCH / TEXTOCCURS
// (fulltext/text_search.h).

#include "cursor/core/data_cursor.h"
#include "cursor/fulltext/pending_words.h"
#include "cursor/fulltext/record_words.h"
#include "cursor/fulltext/text_search.h"
#include "cursor/fulltext/text_word_index.h"
#include "storage/engine/data_engine.h"

namespace korvel {

// False while the cursor holds no table. The full-text slot's descriptor counts as an index only
// when its key size is the full-text one and its first field number is not zero, so a slot that
// covers no field reads as no index.
bool TDataCursor::HasTextIndex() const {
  if (table_ == nullptr) return false;
  const IndexDescriptor& index = table_->GetIndexDescriptor(kFullTextSlot);
  return index.KeySize == kFullTextKeySize && index.FieldNumbers[0] != 0;
}

// The slot's field numbers form a list that ends at the first zero: with 3, 5, 0 the answer is
// true for 3 and 5, and whatever follows the zero is not looked at. Field number 0 is therefore
// not a field that can be asked for.
bool TDataCursor::IsTextIndexField(std::int32_t fieldNumber) const {
  if (table_ == nullptr || fieldNumber == 0) return false;
  const IndexDescriptor& index = table_->GetIndexDescriptor(kFullTextSlot);
  for (const std::int16_t number : index.FieldNumbers) {
    if (number == 0) break;
    if (number == fieldNumber) return true;
  }
  return false;
}

// Replaces the content of words with the words of text. Stop words are not handed to the splitter,
// so they may still be in the result; TextSearch and TextOccurs give them to the matching step
// instead.
void TDataCursor::SplitTextIntoWords(std::string_view fieldName, bool wildcard, bool countMode,
                                     TLocaleStringList& words, std::string_view text) {
  // Must come first: the include and space characters passed to the splitter below are read from
  // textParams_.
  LoadTextIndexParams();
  words.Clear();
  words.SetLocaleId(static_cast<std::uint32_t>(GetTableLocale()));
  Engine().SplitTextWords(GetTableName(), fieldName, wildcard, countMode, textParams_.IncludeChars(),
                          textParams_.SpaceChars(), words, text);
}

namespace {

// Runs one change on a fresh word index: kept when it succeeds, taken
// back when it fails.
template <class Fn>
auto WithWordIndex(TDataCursor& cursor, Fn&& fn) {
  // The index object is made anew for each call, so Undo concerns this one change and not an
  // earlier call's.
  TTextWordIndex index(cursor);
  try {
    // A void result cannot be kept in a variable, hence two branches. In the other one the result
    // is held until Commit has returned, so a caller never gets a result for a change that was not
    // committed.
    if constexpr (std::is_void_v<decltype(fn(index))>) {
      fn(index);
      index.Commit();
    } else {
      auto result = fn(index);
      index.Commit();
      return result;
    }
  } catch (...) {
    // Commit runs inside the try as well, so a failing Commit is also taken back before the
    // exception goes on to the caller.
    index.Undo();
    throw;
  }
}

}  // namespace

// Each call commits by itself: if a caller adds the words of two fields and the second call
// throws, the words of the first stay in.
void TDataCursor::AddWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                           std::int32_t physicalRecord, std::int32_t recordId,
                           std::string_view text) {
  WithWordIndex(*this, [&](TTextWordIndex& index) {
    index.AddWords(fieldNumber, field, physicalRecord, recordId, text);
  });
}

bool TDataCursor::UpdateWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                              std::int32_t physicalRecord, std::int32_t oldRecordId,
                              std::int32_t newRecordId, std::string_view oldText,
                              std::string_view newText) {
  // Only an exception takes the change back; a false result is committed like a true one.
  return WithWordIndex(*this, [&](TTextWordIndex& index) {
    return index.UpdateWords(fieldNumber, field, physicalRecord, oldRecordId, newRecordId,
                             oldText, newText);
  });
}

void TDataCursor::DeleteWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                              std::int32_t recordId, std::string_view text) {
  WithWordIndex(*this, [&](TTextWordIndex& index) {
    index.DeleteWords(fieldNumber, field, recordId, text);
  });
}

bool TDataCursor::VerifyWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                              std::int32_t physicalRecord, std::int32_t recordId,
                              std::string_view text) {
  // Made directly and not through WithWordIndex: a check has no change to commit or undo.
  TTextWordIndex index(*this);
  return index.VerifyWords(fieldNumber, field, physicalRecord, recordId, text);
}

// ---- The word keys held back during a transaction.

TPendingWords* TDataCursor::WordBatch() {
  // Null is a normal answer and means that no keys are held back for this cursor.
  if (table_ == nullptr || !table_->InTransaction()) return nullptr;
  // The cursor's own batch is reused only while the table still names it as its deferred work; one
  // the table has let go of is replaced below.
  if (wordBatch_ && table_->DeferredWork() == wordBatch_.get()) return wordBatch_.get();
  // Another cursor's batch: this cursor's keys go in at once (its page
  // store applies that batch first).
  if (table_->DeferredWork() != nullptr) return nullptr;
  wordBatch_ = std::make_shared<TPendingWords>(*this);
  return wordBatch_.get();
}

// Without a batch this does nothing, so a second call after a successful one is harmless.
void TDataCursor::ReleaseWordBatch() {
  if (!wordBatch_) return;
  // Not let go while keys wait: a failure leaves the batch in place.
  wordBatch_->Apply();
  wordBatch_.reset();
}

// ---- Record forms.

void TDataCursor::AddRecordWords(const std::uint8_t* record) {
  // Each record form builds a short-lived TRecordWords over this cursor and its BLOB buffers.
  // Nothing is kept in that object between calls, so the forms that take words back get the memo
  // texts as an argument.
  TRecordWords(*this, blobs_).Add(record);
}

std::vector<std::uint8_t> TDataCursor::AddedMemoTexts() { return TRecordWords(*this, blobs_).AddedMemoTexts(); }

void TDataCursor::TakeBackRecordWords(const std::uint8_t* record, std::span<const std::uint8_t> memoTexts) {
  TRecordWords(*this, blobs_).TakeBack(record, memoTexts);
}

bool TDataCursor::UpdateRecordWords(const std::uint8_t* oldRecord,
                                    const std::uint8_t* newRecord) {
  return TRecordWords(*this, blobs_).Update(oldRecord, newRecord);
}

std::vector<std::uint8_t> TDataCursor::UpdatedMemoTexts() {
  return TRecordWords(*this, blobs_).UpdatedMemoTexts();
}

// Needs both record images, as the update did, along with memo texts in the byte form that
// UpdatedMemoTexts returns.
void TDataCursor::TakeBackUpdatedWords(const std::uint8_t* oldRecord, const std::uint8_t* newRecord,
                                       std::span<const std::uint8_t> memoTexts) {
  TRecordWords(*this, blobs_).TakeBackUpdate(oldRecord, newRecord, memoTexts);
}

void TDataCursor::DeleteRecordWords(const std::uint8_t* record) {
  TRecordWords(*this, blobs_).Delete(record);
}

// Unlike DeleteRecordWords, this takes a writable record, so callers should not count on its bytes
// staying as they were.
void TDataCursor::DeleteStoredRecordWords(std::uint8_t* record) {
  TRecordWords(*this, blobs_).DeleteStored(record);
}

bool TDataCursor::VerifyRecordWords(std::uint8_t* record) {
  return TRecordWords(*this, blobs_).Verify(record);
}

void TDataCursor::IndexRecordWords(std::uint8_t* record) {
  TRecordWords(*this, blobs_).Index(record);
}

// ---- TEXTSEARCH and TEXTOCCURS: the search words split with wildcards,
// the column's text through the text hook.

bool TDataCursor::TextSearch(std::int16_t, std::string_view fieldName, std::string_view text,
                             std::string_view words) {
  // The unnamed first parameter is not used; the field is known by its name alone. Two lists are
  // needed because each split clears the list it fills.
  TLocaleStringList searchWords;
  SplitTextIntoWords(fieldName, true, false, searchWords, words);
  TLocaleStringList textWords;
  // Only the column's text goes through FilterIndexText; the search words are split as given. A
  // temporary returned by the hook lives until the split has returned, so the view of it stays
  // valid.
  SplitTextIntoWords(fieldName, false, false, textWords,
                     Engine().FilterIndexText(GetTableName(), fieldName, text));
  return TextWordsMatch(searchWords, textWords, GetTextIndexStopWords());
}

std::int32_t TDataCursor::TextOccurs(std::int16_t, std::string_view fieldName,
                                     std::string_view text, std::string_view words) {
  TLocaleStringList searchWords;
  SplitTextIntoWords(fieldName, true, false, searchWords, words);
  TLocaleStringList textWords;
  // Count mode is on for the column's text here, where TextSearch leaves it off; the search words
  // are split the same way in both.
  SplitTextIntoWords(fieldName, false, true, textWords,
                     Engine().FilterIndexText(GetTableName(), fieldName, text));
  return TextWordsOccur(searchWords, textWords, GetTextIndexStopWords());
}

}  // namespace korvel
