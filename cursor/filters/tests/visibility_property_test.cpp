// End to end: random tables, random indexes, random filter text (every
// comparison, NULL constants, prefixes, UPPER/LOWER, [NOT] IN,
// [NOT] BETWEEN, nested AND/OR/NOT), with and without a range, in index
// and natural order. The visible set and count must equal the evaluator run
// on every live record; after random writes, activations and drops the
// kept bitmaps must equal a fresh rebuild.

#include <gtest/gtest.h>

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

// The reference column reader: the field straight from the record image
// through the cursor's field access, the text with its zero.
void ReferenceColumn(TExpressionOwner* owner, void* record, TExpToken& column) {
  auto& cursor = dynamic_cast<TDataCursor&>(*owner);
  const auto* image = static_cast<const std::uint8_t*>(record);
  const FieldDescriptor& d = cursor.GetFieldDef(column.FieldNumber).Descriptor;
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
  std::int32_t nextId_ = 1;

  std::uint32_t Pick(std::uint32_t n) { return random_() % n; }

  void CreateRandomTable(const std::string& name) {
    TTableDefinition definition;
    definition.LocaleId = Pick(2) == 0 ? 1033 : 0;
    definition.Fields = {MakeField(1, "Id", field_type::kInteger),
                         MakeField(2, "Name", field_type::kString, 12),
                         MakeField(3, "Day", field_type::kDate),
                         MakeField(4, "Qty", field_type::kInteger)};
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

  std::vector<std::uint8_t> RandomImage(TDataCursor& writer, std::int32_t id) {
    std::vector<std::uint8_t> image(writer.RecordSize(), 0);
    writer.SetFieldValue(1, image.data(), false, false, &id);
    const std::uint32_t n = Pick(10);
    writer.SetFieldValue(2, image.data(), false, false, n == 9 ? nullptr : kNames[n]);
    const std::int32_t day = kFirstDay + static_cast<std::int32_t>(Pick(15));
    writer.SetFieldValue(3, image.data(), false, false, Pick(8) == 0 ? nullptr : &day);
    const std::int32_t qty = static_cast<std::int32_t>(Pick(25)) - 5;
    writer.SetFieldValue(4, image.data(), false, false, Pick(8) == 0 ? nullptr : &qty);
    return image;
  }

  // Writes the image as an append does; returns its slot.
  std::int32_t Append(TDataCursor& writer, std::vector<std::uint8_t> image) {
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.AllocRecord(record)) throw std::runtime_error("table changed");
    const std::int32_t n = record->Number();
    TDataCursor::SetRecordID(image.data(), writer.TakeNextRecordID());
    TDataCursor::SetRecordStatus(image.data(), kRecordInUse);
    std::memcpy(record->Data(), image.data(), static_cast<std::size_t>(record->DataSize()));
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    IndexRecord(writer, image.data(), n, false);
    writer.IncRecordCount();
    writer.FlushBuffers({.IndexChanged = true, .DataChanged = true});
    writer.EndWriteLock();
    images_[n] = image;
    return n;
  }

  void Modify(TDataCursor& writer, std::int32_t n) {
    std::vector<std::uint8_t> image = RandomImage(writer, nextId_++);
    writer.BeginWriteLock();
    TRecord* record = nullptr;
    if (!writer.FetchRecord(n, false, record)) throw std::runtime_error("table changed");
    IndexRecord(writer, images_[n].data(), n, true);
    TDataCursor::SetRecordID(image.data(), TDataCursor::GetRecordID(images_[n].data()));
    TDataCursor::SetRecordStatus(image.data(), kRecordInUse);
    std::memcpy(record->Data(), image.data(), static_cast<std::size_t>(record->DataSize()));
    record->SetDirty(true);
    writer.ReleaseRecordBuffer(record);
    IndexRecord(writer, image.data(), n, false);
    writer.FlushBuffers({.IndexChanged = true, .DataChanged = true});
    writer.EndWriteLock();
    images_[n] = image;
  }

  void Delete(TDataCursor& writer, std::int32_t n) {
    indexed_ = true;
    model_[n] = {};
    DeleteRow(writer, n);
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

  std::string Atom() {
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
};

TEST_F(VisibilityPropertyTest, VisibleSetEqualsTheEvaluatorOnEveryLiveRecord) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_.seed(seed);
    images_.clear();
    model_.clear();
    const std::string table = "P" + std::to_string(seed);
    CreateRandomTable(table);
    auto writer = NewCursor(table);
    writer->OpenCursor();
    const int rows = 40 + static_cast<int>(Pick(100));
    for (int i = 0; i < rows; ++i) Append(*writer, RandomImage(*writer, nextId_++));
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
    const int count = 1 + static_cast<int>(Pick(4));
    for (int f = 0; f < count; ++f) {
      const std::string text = Condition(3);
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
          const std::int32_t n = Append(*writer, RandomImage(*writer, nextId_++));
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
}

}  // namespace
}  // namespace korvel
