/*
 * Keeps the full-text index in step with the text of a record's fields. The engine filters the
 * text, the cursor splits it, and each word that is not a stop word becomes one key, put in the
 * tree or in a batch of pending words. Inserts and deletes are noted in changes_, which Undo plays
 * back and Commit forgets. All steps share the buffer key_: MakeKey has to fill it just before the
 * call that reads it.
 */
#include "cursor/fulltext/text_word_index.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "cursor/core/data_cursor.h"
#include "cursor/fulltext/pending_words.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Fills the caller's layout and hands it back, so that the constructor can build the tree within
// its initialiser list. Members are initialised in declaration order, so layout_ and store_ must
// be declared ahead of tree_.
const TIndexKeyLayout& TextLayout(TDataCursor& cursor, TIndexKeyLayout& layout) {
  if (!cursor.HasTextIndex())
    cursor.RaiseTableError(KORVEL_INVALIDINDEXNAME, kFullTextIndexName);
  TDataTable& table = *cursor.Table();
  const auto locale = static_cast<std::uint32_t>(table.GetLocaleID());
  const TCollationOrder* order = nullptr;
  if (locale != 0) order = &cursor.Engine().GetLocaleSortOrder(locale);
  if (const ErrorCode code =
          MakeKeyLayout(static_cast<std::uint8_t>(kFullTextSlot),
                        table.GetIndexDescriptor(kFullTextSlot), table.GetTableFields(), locale,
                        order, layout);
      code != KORVEL_NONE) {
    cursor.RaiseTableError(code, kFullTextIndexName);
  }
  return layout;
}

// The length a comparison without a locale sees: up to the first zero
// byte; every length from 255 up shares the last place.
std::size_t BoundedLength(const std::string& text) {
  return std::min<std::size_t>(::strnlen(text.c_str(), text.size()), 255);
}

}  // namespace

TTextWordIndex::TTextWordIndex(TDataCursor& cursor)
    : cursor_(cursor),
      locale_(static_cast<std::uint32_t>(cursor.GetTableLocale())),
      stopWords_(cursor.GetTextIndexStopWords()),
      store_(cursor, static_cast<std::uint8_t>(kFullTextSlot)),
      tree_(TextLayout(cursor, layout_), store_),
      walk_(layout_, store_) {
  // A record's words in one allocation.
  changes_.reserve(32);
  // Without a locale, words of different lengths cannot be equal, so one bit per length spares
  // searches: with stop words of 1 and 7 letters, a word of 6 is ruled out at once. A locale may
  // treat differing lengths as equal, so every bit is set.
  if (stopWords_.GetLocaleId() == 0) {
    for (int i = 0; i < stopWords_.Count(); ++i) stopLengths_.set(BoundedLength(stopWords_[i]));
  } else {
    stopLengths_.set();
  }
}

void TTextWordIndex::SplitField(const FieldDescriptor& field, std::string_view text,
                                TLocaleStringList& words) {
  const std::string filtered = cursor_.Engine().FilterIndexText(cursor_.GetTableName(),
                                                                field.Name, text);
  cursor_.SplitTextIntoWords(field.Name, false, false, words, filtered);
}

bool TTextWordIndex::IsStopWord(const std::string& word) const {
  if (!stopLengths_.test(BoundedLength(word))) return false;
  int index = 0;
  return stopWords_.Find(word, index);
}

void TTextWordIndex::MakeKey(std::int16_t fieldNumber, const std::string& word,
                             std::int32_t recordId) {
  BuildTextWordKey(locale_, fieldNumber, word, recordId, key_.data());
}

void TTextWordIndex::Insert(std::int32_t physicalRecord, TPendingWords* batch) {
  if (batch != nullptr) {
    batch_ = batch;
    // Noted first: a full batch applies itself within Add, and Undo must
    // know of the key then.
    changes_.push_back({key_, physicalRecord, true, true});
    batch->Add(key_.data(), physicalRecord);
    return;
  }
  // Noted only after it succeeds: a refused duplicate raises before the note, so Undo does not
  // delete a key that was there already.
  tree_.InsertIndexKey(key_.data(), physicalRecord);
  changes_.push_back({key_, physicalRecord, true});
}

void TTextWordIndex::Delete(std::int32_t physicalRecord) {
  tree_.DeleteIndexKey(key_.data());
  changes_.push_back({key_, physicalRecord, false});
}

void TTextWordIndex::AddWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                              std::int32_t physicalRecord, std::int32_t recordId,
                              std::string_view text) {
  TLocaleStringList words;
  SplitField(field, text, words);
  TPendingWords* batch = cursor_.WordBatch();
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    MakeKey(fieldNumber, words[i], recordId);
    Insert(physicalRecord, batch);
  }
}

// Touches only the difference between the two word lists: from "red green" to "green blue" it
// deletes RED, inserts BLUE and leaves GREEN alone. The RecordID is part of the key, so when it
// changes, shared words are keyed anew too. Returns false when no key was touched.
bool TTextWordIndex::UpdateWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t oldRecordId,
                                 std::int32_t newRecordId, std::string_view oldText,
                                 std::string_view newText) {
  TLocaleStringList oldWords;
  TLocaleStringList newWords;
  SplitField(field, oldText, oldWords);
  SplitField(field, newText, newWords);
  const bool sameRecord = oldRecordId == newRecordId;
  bool changed = false;
  // Old keys go first, so that a word whose key form is unchanged never
  // meets its own key on insert.
  for (int i = 0; i < oldWords.Count(); ++i) {
    int at = 0;
    if (sameRecord && newWords.Find(oldWords[i], at)) continue;
    if (IsStopWord(oldWords[i])) continue;
    MakeKey(fieldNumber, oldWords[i], oldRecordId);
    Delete(physicalRecord);
    changed = true;
  }
  for (int i = 0; i < newWords.Count(); ++i) {
    int at = 0;
    if (sameRecord && oldWords.Find(newWords[i], at)) continue;
    if (IsStopWord(newWords[i])) continue;
    MakeKey(fieldNumber, newWords[i], newRecordId);
    Insert(physicalRecord);
    changed = true;
  }
  return changed;
}

// Stop words are not skipped, only words without a key, so a word indexed before it became a stop
// word is still removed. The record number noted for Undo comes from the entry found.
void TTextWordIndex::DeleteWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t recordId, std::string_view text) {
  TLocaleStringList words;
  SplitField(field, text, words);
  for (int i = 0; i < words.Count(); ++i) {
    MakeKey(fieldNumber, words[i], recordId);
    TTreePosition position;
    if (!walk_.FindExactKey(key_.data(), position)) continue;
    Delete(position.Record);
  }
}

// Checks one way only: each word that is not a stop word needs a key pointing at this record, but
// surplus keys go unnoticed.
bool TTextWordIndex::VerifyWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t recordId,
                                 std::string_view text) {
  TLocaleStringList words;
  SplitField(field, text, words);
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    MakeKey(fieldNumber, words[i], recordId);
    if (!walk_.KeyExistsForRecord(key_.data(), physicalRecord)) return false;
  }
  return true;
}

// Runs newest first, because a key may have been deleted and then inserted again; in the other
// order, putting the old one back would meet the new one.
void TTextWordIndex::Undo() noexcept {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    try {
      if (change->Batched) {
        // When Withdraw answers false, the batch has already passed the key on to the tree, so it
        // is deleted there.
        if (!batch_->Withdraw(change->Key.data())) tree_.DeleteIndexKey(change->Key.data());
      } else if (change->Inserted) {
        tree_.DeleteIndexKey(change->Key.data());
      } else {
        tree_.InsertIndexKey(change->Key.data(), change->Record);
      }
    } catch (...) {
      // The index is left as far as it could be put back; a later verify
      // or repair finds what is missing.
    }
  }
  changes_.clear();
}

void TTextWordIndex::Commit() noexcept { changes_.clear(); }

// A key may be noted once as deleted and once as inserted, since an update can remove and re-add
// it, but not twice the same way.
void TTextWordIndex::CheckInvariants() const {
  std::set<std::string> inserted;
  std::set<std::string> deleted;
  for (const TChange& change : changes_) {
    CheckTextWordKey(change.Key.data());
    auto& seen = change.Inserted ? inserted : deleted;
    if (!seen.emplace(change.Key.begin(), change.Key.end()).second)
      throw std::logic_error("text word index invariant 2: a key noted twice");
  }
}

}  // namespace korvel
