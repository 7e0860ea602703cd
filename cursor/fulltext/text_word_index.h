#pragma once

// The word operations of the full-text index (slot 31) for one operation
// of a cursor: the keys of a field's words are added, updated, deleted and
// verified here. Every text first passes the engine's text hook, then is
// split with the table's parameters; stop words get no keys.
//
// One object serves one record operation and is all-or-nothing: every key
// it inserted or deleted is noted, and Undo puts the index back as it was
// before the first change (the record forms call it when any step fails,
// so a failed write leaves no stray words).
//
// While the table is in a transaction, AddWords hands its keys to the
// cursor's batch (pending_words.h) instead of the tree; Undo takes them
// back out of the batch, or out of the tree when the batch was applied in
// between.
//
// Invariants (CheckInvariants):
//  1. Every key noted as inserted or deleted holds the text-word key
//     invariants (text_word_key.h).
//  2. A key is noted at most once as inserted and at most once as deleted.

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/btree/tree_walk.h"
#include "cursor/fulltext/text_word_key.h"
#include "cursor/keys/index_key_layout.h"
#include "foundation/locale_collation.h"

namespace korvel {

class TDataCursor;
class TPendingWords;

class TTextWordIndex {
 public:
  // The cursor's table must have a full-text index (KORVEL_INVALIDINDEXNAME
  // otherwise); changes need the cursor's write access.
  explicit TTextWordIndex(TDataCursor& cursor);
  TTextWordIndex(const TTextWordIndex&) = delete;
  TTextWordIndex& operator=(const TTextWordIndex&) = delete;

  // A key for every distinct word that is not a stop word.
  void AddWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                std::int32_t physicalRecord, std::int32_t recordId, std::string_view text);
  // With the RecordID unchanged, words of both texts keep their keys; the
  // other old words lose theirs and the other new words get keys. True
  // when any key changed.
  [[nodiscard]] bool UpdateWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t oldRecordId,
                                 std::int32_t newRecordId, std::string_view oldText,
                                 std::string_view newText);
  // Every word's key that exists goes (stop words are looked for too).
  void DeleteWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                   std::int32_t recordId, std::string_view text);
  // True when every word that is not a stop word has its key pointing at
  // the physical record; stops at the first missing one.
  [[nodiscard]] bool VerifyWords(std::int16_t fieldNumber, const FieldDescriptor& field,
                                 std::int32_t physicalRecord, std::int32_t recordId,
                                 std::string_view text);

  // Reverses every change made through this object, newest first. Never
  // raises: a step that fails is left and the next one tried.
  void Undo() noexcept;
  // The changes are kept: Undo does nothing afterwards.
  void Commit() noexcept;

  TIndexTree& Tree() { return tree_; }
  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  using TKey = std::array<std::uint8_t, kTextWordKeyLength>;
  struct TChange {
    TKey Key{};
    std::int32_t Record = 0;
    bool Inserted = false;
    bool Batched = false;  // handed to batch_, not inserted into the tree
  };

  // The field's text through the text hook, split (counts off).
  void SplitField(const FieldDescriptor& field, std::string_view text, TLocaleStringList& words);
  bool IsStopWord(const std::string& word) const;
  void MakeKey(std::int16_t fieldNumber, const std::string& word, std::int32_t recordId);
  void Insert(std::int32_t physicalRecord, TPendingWords* batch = nullptr);
  void Delete(std::int32_t physicalRecord);

  TDataCursor& cursor_;
  std::uint32_t locale_ = 0;
  const TLocaleStringList& stopWords_;
  // Without a locale a word equals a stop word only at the same length (up
  // to a zero byte, 255 for any longer): the lengths the stop words have,
  // so that most words are passed without a search.
  std::bitset<256> stopLengths_;
  TIndexKeyLayout layout_;
  TCursorPageStore store_;
  TIndexTree tree_;
  TTreeWalk walk_;
  TKey key_{};
  std::vector<TChange> changes_;
  TPendingWords* batch_ = nullptr;  // the batch the Batched changes went to
};

}  // namespace korvel
