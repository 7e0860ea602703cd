#pragma once

// A table with 1024-byte index pages and indexes of every shape the tree
// must handle, an open cursor on it under the write lock, and per index
// slot its key layout, page store and tree. Keys are built here in index
// key form (null byte 1, then the value bytes).
//
// Slots:
//   0  Id, integer, unique, uncompressed
//   1  Name (335 characters: 337-byte keys, a third of the payload), unique,
//      uncompressed, compared under the table locale
//   2  Name, not unique (341-byte keys with the suffix), compression 3
//   3  Code (20 characters) descending, case-insensitive, not unique,
//      compression 1
//   4  Id descending, unique, compression 2
//   5  Code, unique, compression 3
//   6  Note (148 characters: 150-byte keys, 6 to a leaf), unique,
//      uncompressed
//   7  Tag (63 characters: 65-byte keys, 13 to an inner page), unique,
//      uncompressed
//   31 the full-text index on Name and Code: no key counts, compression 3

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/btree/cursor_page_store.h"
#include "cursor/btree/index_tree.h"
#include "cursor/core/data_cursor.h"
#include "cursor/core/tests/cursor_test_support.h"
#include "cursor/keys/index_key_layout.h"
#include "storage/table/index_file.h"

namespace korvel::testing {

using TKey = std::vector<std::uint8_t>;

namespace tree_slots {
inline constexpr std::uint8_t kId = 0;
inline constexpr std::uint8_t kName = 1;
inline constexpr std::uint8_t kNameDup = 2;
inline constexpr std::uint8_t kCodeDesc = 3;
inline constexpr std::uint8_t kIdDesc = 4;
inline constexpr std::uint8_t kCode = 5;
inline constexpr std::uint8_t kNote = 6;
inline constexpr std::uint8_t kTag = 7;
inline constexpr std::uint8_t kText = 31;
}  // namespace tree_slots

inline constexpr std::uint32_t kTreeLocale = 1033;
inline constexpr std::uint16_t kNameChars = 335;
inline constexpr std::uint16_t kCodeChars = 20;
inline constexpr std::uint16_t kNoteChars = 148;
inline constexpr std::uint16_t kTagChars = 63;

class TreeFixture : protected CursorFixture {
 protected:
  // Creates the table, appends `records` records (leaf links must lie in
  // the data file's record slots), opens the cursor and takes the write lock.
  explicit TreeFixture(int records = 2000, std::uint32_t localeId = kTreeLocale) {
    TTableDefinition definition;
    definition.LocaleId = static_cast<std::int32_t>(localeId);
    definition.IndexPageSize = 1024;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, kNameChars),
                         MakeField(3, "Code", field_type::kString, kCodeChars),
                         MakeField(4, "Note", field_type::kString, kNoteChars),
                         MakeField(5, "Tag", field_type::kString, kTagChars)};
    fields_ = definition.Fields;
    definition.PrimaryIndex = Index("", {1}, {false}, true, kPackNone);
    definition.SecondaryIndexes = {Index("Name", {2}, {false}, true, kPackNone),
                                   Index("NameDup", {2}, {false}, false, kPackFull),
                                   Index("CodeDesc", {3}, {true}, false, kPackLeading, true),
                                   Index("IdDesc", {1}, {true}, true, kPackTrailing),
                                   Index("Code", {3}, {false}, true, kPackFull),
                                   Index("Note", {4}, {false}, true, kPackNone),
                                   Index("Tag", {5}, {false}, true, kPackNone)};
    IndexDescriptor text;
    text.Name = kFullTextIndexName;
    text.KeySize = kFullTextKeySize;
    text.Compression = kPackFull;
    text.NoKeyCounts = true;
    text.KeyFieldCount = 2;
    text.FieldNumbers[0] = 2;
    text.FieldNumbers[1] = 3;
    definition.TextIndex = text;
    CreateTable("Tree", definition);
    cursor_ = NewCursor("Tree");
    cursor_->OpenCursor();
    // Empty slots by hand, not the write path: it would fill the very trees these tests build.
    if (records > 0) (void)Append(*cursor_, records);
    cursor_->BeginWriteLock();
    locked_ = true;
    for (std::uint8_t slot : {tree_slots::kId, tree_slots::kName, tree_slots::kNameDup,
                              tree_slots::kCodeDesc, tree_slots::kIdDesc, tree_slots::kCode,
                              tree_slots::kNote, tree_slots::kTag, tree_slots::kText}) {
      auto& s = slots_[slot];
      s.layout = std::make_unique<TIndexKeyLayout>();
      const IndexDescriptor& index = cursor_->Table()->IndexFile().GetIndexDescriptor(slot);
      if (MakeKeyLayout(slot, index, fields_, localeId, nullptr, *s.layout) != KORVEL_NONE)
        throw std::runtime_error("key layout of slot " + std::to_string(slot));
      s.store = std::make_unique<TCursorPageStore>(*cursor_, slot);
      s.tree = std::make_unique<TIndexTree>(*s.layout, *s.store);
    }
  }

  ~TreeFixture() {
    if (locked_) {
      try {
        cursor_->FlushBuffers({.IndexChanged = true});
      } catch (...) {
      }
      cursor_->EndWriteLock();
    }
    slots_.clear();
    cursor_->CloseCursor();
  }

  IndexDescriptor Index(const std::string& name, std::vector<std::int16_t> fieldNumbers,
                        std::vector<bool> descending, bool unique, std::uint8_t compression,
                        bool caseInsensitive = false) {
    return MakeFieldIndex(fields_, name, fieldNumbers, descending, unique, compression,
                          caseInsensitive);
  }

  TIndexTree& Tree(std::uint8_t slot) { return *slots_.at(slot).tree; }
  const TIndexKeyLayout& Layout(std::uint8_t slot) { return *slots_.at(slot).layout; }
  TCursorPageStore& Store(std::uint8_t slot) { return *slots_.at(slot).store; }
  std::uint16_t KeyLength(std::uint8_t slot) { return Layout(slot).KeyLength; }

  // ---- Keys in index key form.
  // An integer: null byte 1, big-endian with the sign bit flipped.
  static void PutInt(std::uint8_t* out, std::int32_t value) {
    const std::uint32_t v = static_cast<std::uint32_t>(value) ^ 0x80000000u;
    out[0] = 1;
    out[1] = static_cast<std::uint8_t>(v >> 24);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 8);
    out[4] = static_cast<std::uint8_t>(v);
  }
  // A string field of `chars` characters: null byte 1, the text, zeros.
  static void PutString(std::uint8_t* out, const std::string& text, std::uint16_t chars) {
    out[0] = 1;
    std::memset(out + 1, 0, chars + 1u);
    std::memcpy(out + 1, text.data(), std::min<std::size_t>(text.size(), chars));
  }
  // The unique suffix (the record's RecordID in key form).
  static void PutSuffix(std::uint8_t* out, std::int32_t id) {
    const std::uint32_t v = static_cast<std::uint32_t>(id) ^ 0x80000000u;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }

  // The key of slot `slot` for an integer or text value and, on indexes
  // that are not unique, the suffix `id`.
  TKey IntKey(std::uint8_t slot, std::int32_t value, std::int32_t id = 0) {
    TKey key(KeyLength(slot), 0);
    PutInt(key.data(), value);
    if (!Layout(slot).Unique) PutSuffix(key.data() + 5, id);
    return key;
  }
  TKey TextKey(std::uint8_t slot, const std::string& text, std::int32_t id = 0) {
    TKey key(KeyLength(slot), 0);
    if (slot == tree_slots::kText) {
      key[0] = 0;
      key[1] = 0;
      key[2] = 2;
      std::memcpy(key.data() + 3, text.data(), std::min<std::size_t>(text.size(), 60));
      PutSuffix(key.data() + 64, id);
      return key;
    }
    const std::uint16_t chars = Layout(slot).Segments.at(0).KeySize - 1;
    PutString(key.data(), text, chars);
    if (!Layout(slot).Unique) PutSuffix(key.data() + Layout(slot).FieldBytes(), id);
    return key;
  }

  // The page `number` of the slot's index, pinned for the callback.
  template <class F>
  void WithPage(std::uint8_t slot, std::int32_t number, F&& f) {
    TPage* page = nullptr;
    if (!Store(slot).FetchPage(number, page)) throw std::runtime_error("page fetch refused");
    try {
      f(*page);
    } catch (...) {
      Store(slot).ReleasePage(page);
      throw;
    }
    Store(slot).ReleasePage(page);
  }

  // Every leaf entry of the slot's index in key order, as (key, link).
  std::vector<std::pair<TKey, std::int32_t>> LeafEntries(std::uint8_t slot) {
    std::vector<std::pair<TKey, std::int32_t>> out;
    std::int32_t n = Store(slot).RootPage();
    if (n == 0) return out;
    // Down the first entries to the leftmost leaf, then along the chain.
    for (int depth = 0; depth <= TIndexTree::kMaxDepth; ++depth) {
      bool leaf = false;
      WithPage(slot, n, [&](TPage& page) {
        leaf = page.IsLeaf();
        if (!leaf) n = page.GetEntryLink(1);
      });
      if (leaf) break;
    }
    for (std::int32_t guard = 0; n != 0 && guard <= Store(slot).PageCount(); ++guard) {
      WithPage(slot, n, [&](TPage& page) {
        for (std::int32_t e = 1; e <= page.GetKeyCount(); ++e) {
          const std::uint8_t* k = page.GetEntryKey(e);
          out.emplace_back(TKey(k, k + page.KeySize()), page.GetEntryLink(e));
        }
        n = page.GetNextPage();
      });
    }
    return out;
  }

  struct TSlot {
    std::unique_ptr<TIndexKeyLayout> layout;
    std::unique_ptr<TCursorPageStore> store;
    std::unique_ptr<TIndexTree> tree;
  };

  std::vector<FieldDescriptor> fields_;
  std::unique_ptr<TDataCursor> cursor_;
  std::map<std::uint8_t, TSlot> slots_;
  bool locked_ = false;
};

}  // namespace korvel::testing
