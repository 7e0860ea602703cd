// End to end: random tables, random indexes, random filter text (every
// comparison, NULL constants, prefixes, UPPER/LOWER, [NOT] IN,
// [NOT] BETWEEN, full-text searches over a memo with stop words and
// trailing "*", nested AND/OR/NOT), with and without a range, in index and
// natural order. The visible set and count must equal the evaluator run
// on every live record; after random writes, activations and drops the
// kept bitmaps must equal a fresh rebuild.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "cursor/filters/filter_state.h"
#include "cursor/navigation/tests/navigation_fixture.h"
#include "expressions/evaluator.h"

namespace korvel {
namespace {

using testing::MakeField;
using testing::MakeFieldIndex;

// Day 1 is 1 January of year 1.
constexpr std::int32_t kDayOf1970 = 719163;
constexpr std::int32_t kFirstDay = 738910;

std::string DateText(std::int32_t day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day - kDayOf1970}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

const char* const kNames[] = {"", "alpha", "Alpha", "al", "beta", "BETA", "gamma", "delta", "Zed"};

// Field numbers of the memo; the words of its texts repeat, share
// prefixes, differ in case and accents and hold stop words.
constexpr std::int16_t kMemoField = 5;
const std::string kLongWord(64, 'k');
const std::vector<std::string> kWords = {
    "fox",  "Fox",      "foxes", "fo",          "hen",  "HENS",         "red",
    "reed", "zebra",    "alpha", "gr\xFCn",     "GR\xDCN", "\xE9t\xE9", "R2D2",
    "the",  "and",      "of",    "a",           "it",   kLongWord};
const char* const kSeparators[] = {" ", ", ", ". ", "-", "  ", "*", "'"};

// The memo texts by RecordID: the reference reads the memo from here, not
// from the table.
const std::map<std::int32_t, std::string>* gMemoModel = nullptr;

// The reference column reader: the field straight from the record image
// through the cursor's field access, the text with its zero.
void ReferenceColumn(TExpressionOwner* owner, void* record, TExpToken& column) {
  auto& cursor = dynamic_cast<TDataCursor&>(*owner);
  const auto* image = static_cast<const std::uint8_t*>(record);
  const FieldDescriptor& d = cursor.GetFieldDef(column.FieldNumber).Descriptor;
  if (column.FieldNumber == kMemoField) {
    const auto it = gMemoModel->find(TDataCursor::GetRecordID(image));
    const std::string text = it == gMemoModel->end() ? std::string() : it->second;
    column.IsNull = text.empty();
    column.SetSize(static_cast<std::int32_t>(text.size()) + 1);
    std::memcpy(column.Value(), text.c_str(), text.size() + 1);
    return;
  }
  std::vector<std::uint8_t> value(d.StoredSize + 8u, 0);
  bool isNull = false;
  cursor.GetFieldValue(column.FieldNumber, image, isNull, value.data());
  column.IsNull = isNull;
  if (d.DataType == field_type::kString) {
    const std::string text = isNull ? std::string() : std::string(reinterpret_cast<char*>(value.data()));
    column.SetSize(static_cast<std::int32_t>(text.size()) + 1);
    std::memcpy(column.Value(), text.c_str(), text.size() + 1);
    return;
  }
  column.SetSize(d.StoredSize);
  std::memcpy(column.Value(), value.data(), d.StoredSize);
}

class VisibilityPropertyTest : public ::testing::Test, protected testing::NavigationFixture {
 protected:
  std::mt19937 random_;
  // The images of the live records by slot.
  std::map<std::int32_t, std::vector<std::uint8_t>> images_;
  // The memo texts by RecordID (an empty text for none).
  std::map<std::int32_t, std::string> memos_;
  std::int32_t nextId_ = 1;
  bool nameSearched_ = false;
  // Out of 4 atoms, how many are full-text searches.
  std::uint32_t textShare_ = 1;

  std::uint32_t Pick(std::uint32_t n) { return random_() % n; }

  void CreateRandomTable(const std::string& name) {
    TTableDefinition definition;
    definition.LocaleId = Pick(2) == 0 ? 1033 : 0;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 12),
                         MakeField(3, "Day", field_type::kDate),
                         MakeField(4, "Qty", field_type::kInteger),
                         MakeField(kMemoField, "Memo", field_type::kBlob, 0, field_subtype::kMemo)};
    definition.BlobBlockSize = 128;
    // The full-text index: the memo, and at times the name as well.
    nameSearched_ = Pick(2) == 0;
    IndexDescriptor words;
    words.Name = kFullTextIndexName;
    words.KeySize = kFullTextKeySize;
    words.Compression = kPackFull;
    words.NoKeyCounts = true;
    words.KeyFieldCount = nameSearched_ ? 2 : 1;
    words.FieldNumbers[0] = kMemoField;
    if (nameSearched_) words.FieldNumbers[1] = 2;
    definition.TextIndex = words;
    const auto& f = definition.Fields;
    definition.PrimaryIndex = MakeFieldIndex(f, "", {1}, {false}, true, kPackNone, false);
    std::vector<IndexDescriptor> pool = {
        MakeFieldIndex(f, "ByName", {2}, {Pick(2) == 0}, false, static_cast<std::uint8_t>(Pick(4)),
                       Pick(2) == 0),
        MakeFieldIndex(f, "ByDay", {3}, {Pick(2) == 0}, false, kPackNone, false),
        MakeFieldIndex(f, "ByQty", {4}, {Pick(2) == 0}, false, static_cast<std::uint8_t>(Pick(4)),
                       false),
        MakeFieldIndex(f, "NameQty", {2, 4}, {false, Pick(2) == 0}, false, kPackNone,
                       Pick(2) == 0),
        MakeFieldIndex(f, "DayName", {3, 2}, {Pick(2) == 0, false}, false, kPackNone, false)};
    for (auto& index : pool)
      if (Pick(3) != 0) definition.SecondaryIndexes.push_back(index);
    CreateTable(name, definition);
    indexed_ = true;
  }

  // A few words of the vocabulary with random separators; at times none.
  std::string RandomText() {
    std::string text;
    const std::uint32_t count = Pick(7);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0 || Pick(4) == 0) text += kSeparators[Pick(Pick(3) == 0 ? 7 : 1)];
      text += kWords[Pick(static_cast<std::uint32_t>(kWords.size()))];
    }
    return text;
  }

  // The fields other than the memo, at random, into `image`.
  void RandomFields(TDataCursor& writer, std::uint8_t* image, std::int32_t id) {
    writer.SetFieldValue(1, image, false, false, &id);
    const std::uint32_t n = Pick(10);
    writer.SetFieldValue(2, image, false, false, n == 9 ? nullptr : kNames[n]);
    const std::int32_t day = kFirstDay + static_cast<std::int32_t>(Pick(15));
    writer.SetFieldValue(3, image, false, false, Pick(8) == 0 ? nullptr : &day);
    const std::int32_t qty = static_cast<std::int32_t>(Pick(25)) - 5;
    writer.SetFieldValue(4, image, false, false, Pick(8) == 0 ? nullptr : &qty);
  }

  // Replaces the memo's value in the record buffer's open BLOB buffer.
  static void WriteMemo(TDataCursor& writer, std::uint8_t* image, const std::string& text) {
    (void)writer.OpenBlob(kMemoField, image, false, false, false, TDataCursor::kBlobModeWrite);
    writer.TruncateBlob(kMemoField, image, false, 0);
    if (!text.empty())
      writer.PutBlob(kMemoField, image, false, static_cast<std::int32_t>(text.size()), text.data(),
                     0);
  }

  // The stored image of slot n, as the writer reads it.
  static std::vector<std::uint8_t> Stored(TDataCursor& writer, std::int32_t n) {
    writer.GotoPhysicalRecord(n);
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    if (writer.GetCurRecord(image.data(), false) != KORVEL_NONE ||
        writer.CurrentPhysicalRecord() != n)
      throw std::runtime_error("no record in slot " + std::to_string(n));
    return image;
  }

  // Appends a random record through the writer's write path (slot, keys,
  // words, memo, counters); returns its slot.
  std::int32_t Append(TDataCursor& writer) {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    RandomFields(writer, image.data(), nextId_++);
    const std::string memo = Pick(6) == 0 ? std::string() : RandomText();
    if (!memo.empty()) WriteMemo(writer, image.data(), memo);
    writer.AppendRecord(image.data(), false, false, false, false, true);
    writer.FreeAllBlobs(true);
    // The slot comes back in the buffer.
    const std::int32_t n = TDataCursor::GetRecordLink(image.data());
    images_[n] = Stored(writer, n);
    memos_[TDataCursor::GetRecordID(images_[n].data())] = memo;
    return n;
  }

  // New random fields; the memo kept, replaced or emptied.
  void Modify(TDataCursor& writer, std::int32_t n) {
    std::vector<std::uint8_t> after = Stored(writer, n);
    if (writer.GetCurRecord(after.data(), true) != KORVEL_NONE)
      throw std::runtime_error("slot " + std::to_string(n) + " not locked");
    const std::int32_t id = TDataCursor::GetRecordID(after.data());
    RandomFields(writer, after.data(), nextId_++);
    if (Pick(3) != 0) {
      memos_[id] = Pick(5) == 0 ? std::string() : RandomText();
      WriteMemo(writer, after.data(), memos_[id]);
    }
    writer.ModifyRecord(after.data(), true, false, false);
    writer.FreeAllBlobs(true);
    images_[n] = Stored(writer, n);
  }

  // A delete through the writer's write path (its words and memo go too).
  void Delete(TDataCursor& writer, std::int32_t n) {
    std::vector<std::uint8_t> image = Stored(writer, n);
    if (writer.GetCurRecord(image.data(), true) != KORVEL_NONE)
      throw std::runtime_error("slot " + std::to_string(n) + " not locked");
    writer.DeleteRecord(image.data(), false);
    writer.FreeAllBlobs(true);
    memos_.erase(TDataCursor::GetRecordID(image.data()));
    images_.erase(n);
  }

  std::string Constant(int field) {
    if (Pick(9) == 0) return "NULL";
    switch (field) {
      case 1: return std::to_string(Pick(120));
      case 2: {
        std::string text = kNames[Pick(9)];
        if (Pick(4) == 0) text += "*";
        return "'" + text + "'";
      }
      case 3: return "'" + DateText(kFirstDay + static_cast<std::int32_t>(Pick(17)) - 1) + "'";
      default: return std::to_string(static_cast<std::int32_t>(Pick(27)) - 6);
    }
  }

  // Search words from the texts' vocabulary: stop words among them, some
  // cut to a prefix with "*", at times "*" alone or no word at all.
  std::string SearchText() {
    std::string text;
    const std::uint32_t count = Pick(5) == 0 ? 0 : 1 + Pick(3);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string word = kWords[Pick(static_cast<std::uint32_t>(kWords.size()))];
      switch (Pick(5)) {
        case 0: word = word.substr(0, 1 + Pick(static_cast<std::uint32_t>(word.size()))) + "*"; break;
        case 1: if (Pick(3) == 0) word = "*"; break;
        default: break;
      }
      if (i > 0) text += Pick(2) ? " " : ", ";
      text += word;
    }
    return text;
  }

  // TEXTSEARCH over the memo (or the name, indexed for words or not), bare
  // or compared with a boolean constant on either side.
  std::string TextSearchAtom() {
    const char* const column = Pick(4) == 0 ? "Name" : "Memo";
    // The words are at times the record's own name.
    const std::string words = Pick(10) == 0 ? "Name" : "'" + SearchText() + "'";
    const std::string call = "TEXTSEARCH(" + words + " IN " + column + ")";
    static const char* const comparisons[] = {"",          " = TRUE",  " = FALSE",
                                              " <> TRUE",  " <> FALSE", " = NULL"};
    const std::uint32_t form = Pick(7);
    if (form == 6) return std::string(Pick(2) ? "TRUE" : "FALSE") + " = " + call;
    return call + comparisons[form];
  }

  std::string Atom() {
    if (Pick(4) < textShare_) return TextSearchAtom();
    static const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
    static const char* const columns[] = {"", "Id", "Name", "Day", "Qty"};
    const int field = 1 + static_cast<int>(Pick(4));
    std::string column = columns[field];
    switch (Pick(7)) {
      case 0:
        return column + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 1: {
        std::string list = Constant(field) + ", " + Constant(field);
        if (Pick(2)) list += ", " + Constant(field);
        return column + (Pick(2) ? " NOT IN (" : " IN (") + list + ")";
      }
      case 2:
        return column + (Pick(2) ? " NOT BETWEEN " : " BETWEEN ") + Constant(field) + " AND " +
               Constant(field);
      case 3:
        if (field == 2) {
          const std::string text = Pick(2) ? "'ALPHA'" : "'beta'";
          return std::string(Pick(2) ? "UPPER(Name) " : "LOWER(Name) ") + ops[Pick(6)] + " " +
                 text;
        }
        [[fallthrough]];
      case 4:
        // The constant on the left.
        return Constant(field) + " " + ops[Pick(6)] + " " + column;
      default:
        return column + " " + ops[Pick(6)] + " " + Constant(field);
    }
  }

  std::string Condition(int depth) {
    if (depth == 0 || Pick(3) == 0) return Atom();
    switch (Pick(3)) {
      case 0: return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
      case 1: return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
      default: return "NOT (" + Condition(depth - 1) + ")";
    }
  }

  // The evaluator's verdict on a record image: true only when it holds.
  static bool Holds(TDataCursor& cursor, TFilter& filter, std::vector<std::uint8_t>& image) {
    TExpToken& tree = *filter.Expression;
    EvaluateExpression(tree, image.data(), &cursor, &ReferenceColumn,
                       static_cast<std::uint32_t>(cursor.GetTableLocale()));
    return !tree.IsNull && ConditionHolds(tree);
  }

  static std::set<std::int32_t> Slots(const TRecordsBitmap& bitmap) {
    std::set<std::int32_t> set;
    bitmap.ForEachSetRecord([&](std::int32_t n) { set.insert(n); });
    return set;
  }

  // The records the range shows, from a cursor without filters.
  static std::set<std::int32_t> RangeRecords(TDataCursor& plain) {
    std::set<std::int32_t> set;
    plain.SetToBegin();
    std::vector<std::uint8_t> buffer(plain.RecordSize(), 0);
    while (plain.GetNextRecord(buffer.data()) == KORVEL_NONE) set.insert(plain.CurrentPhysicalRecord());
    return set;
  }

  // One random table, its filters and 25 random steps.
  void RunSeed(std::uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_.seed(seed);
    images_.clear();
    memos_.clear();
    gMemoModel = &memos_;
    model_.clear();
    const std::string table = "P" + std::to_string(seed);
    CreateRandomTable(table);
    auto writer = NewCursor(table);
    writer->OpenCursor();
    writer->SelectIndexNumber(kNaturalOrderSlot);
    const int rows = 40 + static_cast<int>(Pick(100));
    for (int i = 0; i < rows; ++i) Append(*writer);
    for (int i = 0; i < rows / 6; ++i) {
      auto it = images_.begin();
      std::advance(it, Pick(static_cast<std::uint32_t>(images_.size())));
      Delete(*writer, it->first);
    }
    engine_.SetTableFilterIndexThreshhold(static_cast<std::uint8_t>(Pick(2) ? 1 : 30));
    engine_.SetTableMaxReadLockCount(static_cast<std::uint16_t>(1 + Pick(30)));

    auto reader = NewCursor(table);
    reader->OpenCursor();
    auto plain = NewCursor(table);
    plain->OpenCursor();
    const std::uint8_t indexCount = static_cast<std::uint8_t>(reader->GetSecondaryIndexCount());
    const std::uint8_t slot = Pick(4) == 0 ? kNaturalOrderSlot
                                           : static_cast<std::uint8_t>(Pick(indexCount + 1u));
    reader->SetIndexNumber(slot);
    plain->SetIndexNumber(slot);
    if (slot != kNaturalOrderSlot && Pick(2) == 0 && !images_.empty()) {
      // A range between the keys of two random records, prefix or whole.
      auto a = images_.begin();
      std::advance(a, Pick(static_cast<std::uint32_t>(images_.size())));
      auto b = images_.begin();
      std::advance(b, Pick(static_cast<std::uint32_t>(images_.size())));
      const std::int32_t fields = 1 + static_cast<std::int32_t>(Pick(reader->KeyFieldCount()));
      for (TDataCursor* c : {reader.get(), plain.get()})
        c->SetKeyRange(false, a->second.data(), fields, b->second.data(), fields);
    }

    std::vector<TFilter*> filters;
    std::string texts;
    const int count = 1 + static_cast<int>(Pick(4));
    for (int f = 0; f < count; ++f) {
      const std::string text = Condition(3);
      texts += "\n  [" + std::to_string(f) + "] " + text;
      SCOPED_TRACE(text);
      TFilter* filter = nullptr;
      ASSERT_NO_THROW(filter = reader->AddFilter(nullptr, text, Pick(2) == 0, Pick(3) == 0, false,
                                                 Pick(2) == 0, nullptr, false, nullptr));
      filters.push_back(filter);
    }
    for (TFilter* f : filters) {
      if (Pick(4) != 0) reader->ActivateFilter(f);
    }

    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      SCOPED_TRACE("filters:" + texts);
      reader->CheckInvariants();
      std::set<std::int32_t> expected;
      const std::set<std::int32_t> ranged = RangeRecords(*plain);
      const auto& list = reader->FilterState().Filters;
      bool any = false;
      for (auto& [n, image] : images_) {
        if (!ranged.count(n)) continue;
        bool passes = true;
        for (const auto& f : list) {
          if (!f->Active) continue;
          any = true;
          passes = passes && Holds(*reader, *f, image);
        }
        if (passes) expected.insert(n);
      }
      // Which filter drops a record that passes it, and the record's memo.
      for (std::int32_t n : expected) {
        if (reader->VisibleBitmap().GetBit(n)) continue;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (list[i]->Active && !list[i]->Bitmap->GetBit(n))
            ADD_FAILURE() << "filter ["
                          << std::distance(filters.begin(),
                                           std::find(filters.begin(), filters.end(), list[i].get()))
                          << "] dropped record " << n << " memo ["
                          << memos_[TDataCursor::GetRecordID(images_[n].data())] << "]";
        }
      }
      if (any || slot == kNaturalOrderSlot) {
        EXPECT_EQ(Slots(reader->VisibleBitmap()), expected);
        EXPECT_EQ(reader->FilteredCount(), static_cast<std::int32_t>(expected.size()));
      }
      EXPECT_EQ(reader->VisibleRecordCount(), static_cast<std::int32_t>(expected.size()));
      // Navigation stands on exactly those records.
      std::set<std::int32_t> walked = RangeRecords(*reader);
      EXPECT_EQ(walked, expected);
      // The kept bitmaps against a rebuild from scratch.
      std::vector<std::pair<TFilter*, std::set<std::int32_t>>> kept;
      for (const auto& f : list)
        if (f->Active) kept.emplace_back(f.get(), Slots(*f->Bitmap));
      const std::set<std::int32_t> combined = Slots(reader->VisibleBitmap());
      reader->RebuildRangeAndFilters();
      for (const auto& [f, bits] : kept) EXPECT_EQ(bits, Slots(*f->Bitmap));
      if (any || slot == kNaturalOrderSlot) {
        EXPECT_EQ(combined, Slots(reader->VisibleBitmap()));
      }
      reader->CheckInvariants();
    };
    check("built");

    for (int step = 0; step < 25; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (Pick(6)) {
        case 0: {
          const std::int32_t n = Append(*writer);
          reader->RecordChanged(n);
          reader->SaveChangeCounters();
          break;
        }
        case 1: {
          if (images_.empty()) break;
          auto it = images_.begin();
          std::advance(it, Pick(static_cast<std::uint32_t>(images_.size())));
          const std::int32_t n = it->first;
          Delete(*writer, n);
          reader->RecordDeleted(n);
          reader->SaveChangeCounters();
          break;
        }
        case 2: {
          if (images_.empty()) break;
          auto it = images_.begin();
          std::advance(it, Pick(static_cast<std::uint32_t>(images_.size())));
          Modify(*writer, it->first);
          reader->RecordChanged(it->first);
          reader->SaveChangeCounters();
          break;
        }
        case 3: {
          TFilter* f = filters[Pick(static_cast<std::uint32_t>(filters.size()))];
          if (f == nullptr) break;
          if (f->Active) {
            reader->DeactivateFilter(f);
          } else {
            reader->ActivateFilter(f);
          }
          break;
        }
        case 4: {
          const std::size_t i = Pick(static_cast<std::uint32_t>(filters.size()));
          if (filters[i] == nullptr) break;
          reader->DropFilter(filters[i]);
          filters[i] = nullptr;
          break;
        }
        default:
          break;
      }
      reader->CheckInvariants();
      if (step % 5 == 4) check("after changes");
    }
    check("end");
    reader->DropFilter(nullptr);
  }
};

TEST_F(VisibilityPropertyTest, VisibleSetEqualsTheEvaluatorOnEveryLiveRecord) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed)
    EXPECT_NO_THROW(RunSeed(seed)) << "seed " << seed;
}

// Mostly full-text searches: stop words, prefixes, "*" alone, no word,
// the memo and the name, compared with TRUE or FALSE or bare.
TEST_F(VisibilityPropertyTest, TextSearchesEqualTheEvaluatorOnEveryLiveRecord) {
  textShare_ = 3;
  for (std::uint32_t seed = 101; seed <= 110; ++seed)
    EXPECT_NO_THROW(RunSeed(seed)) << "seed " << seed;
}

}  // namespace
}  // namespace korvel
