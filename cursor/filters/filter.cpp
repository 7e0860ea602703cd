// TFilter: one filter of a cursor, and how it computes its record bitmap.
// Nodes the rating marked answerable come from index key ranges; the rest
// are scanned with the evaluator over the candidate records.

#include "cursor/filters/filter.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "cursor/core/data_cursor.h"
#include "cursor/filters/index_answers.h"
#include "cursor/filters/key_range.h"
#include "expressions/constant_list.h"
#include "expressions/prepare.h"

namespace korvel {

namespace {

// The context code of an AND: the bitmap holds the candidates.
constexpr std::uint8_t kAndContext = ocAnd;

std::uint32_t CursorLocale(TDataCursor& cursor) {
  return static_cast<std::uint32_t>(cursor.GetTableLocale());
}

// Scans the candidates of the context with the evaluator.
void ScanNode(TDataCursor& cursor, TRecordsBitmap& bitmap, const TExpToken& node,
              std::uint8_t context) {
  cursor.ScanFilterIntoBitmap(bitmap, &node, nullptr, nullptr,
                              context == kAndContext ? kAndContext : 0);
}

// A bitmap of the same size as the one given, every bit clear.
TRecordsBitmap SizedLike(const TRecordsBitmap& bitmap) {
  TRecordsBitmap result;
  result.SetSize(bitmap.Size());
  return result;
}


// The index answer replaces the bitmap's bits and keeps its size.
void KeepSize(TRecordsBitmap& bitmap, std::int32_t size) {
  if (bitmap.Size() != size) bitmap.SetSize(size);
}

void BuildBitmap(TDataCursor& cursor, TRecordsBitmap& bitmap, TExpToken& node,
                 std::uint8_t context);

// Whether the search text holds a word the full-text index can look up: a
// prefix word, or a word that is not a stop word.
bool HasIndexedSearchWord(TDataCursor& cursor, const TExpToken& column, std::string_view text) {
  TLocaleStringList words;
  cursor.SplitTextIntoWords(column.ColumnName, true, false, words, text);
  const TLocaleStringList& stopWords = cursor.GetTextIndexStopWords();
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& word = words[i];
    int at = 0;
    if ((!word.empty() && word.back() == '*') || !stopWords.Find(word, at)) return true;
  }
  return false;
}

// TEXTSEARCH(words, column) compared with a boolean constant: the index
// gives the records holding every word. False when the node must be scanned.
bool BuildTextSearch(TDataCursor& cursor, TRecordsBitmap& bitmap, const TExpToken& node) {
  const TExpToken& call = *node.Left();
  const TExpToken* words = call.GetArgument(0);
  const TExpToken* column = call.GetArgument(1);
  const TExpToken* constant = node.Right();
  if (words == nullptr || column == nullptr || constant == nullptr ||
      words->Kind != nkConstantValue || column->Kind != nkColumnName ||
      constant->Kind != nkConstantValue || constant->IsNull || words->IsNull ||
      constant->DataType != field_type::kBoolean ||
      !cursor.IsTextIndexField(column->FieldNumber))
    return false;
  if (node.Code != ocEqual && node.Code != ocNotEqual) return false;
  // TEXTSEARCH is never NULL: "= TRUE" and "<> FALSE" are the found set,
  // "= FALSE" and "<> TRUE" every other live record.
  const bool wanted = ConditionHolds(*constant) == (node.Code == ocEqual);
  const std::int32_t size = bitmap.Size();
  const std::string text(reinterpret_cast<const char*>(words->Value()),
                         strnlen(reinterpret_cast<const char*>(words->Value()),
                                 static_cast<std::size_t>(words->DataSize())));
  if (!HasIndexedSearchWord(cursor, *column, text)) {
    // No word to look for: every record holds all of none, as the
    // evaluator finds (a stop word is always satisfied).
    if (wanted) {
      bitmap.SetAll();
      cursor.SweepDeletedFromBitmap(bitmap);
    } else {
      bitmap.ClearAll();
    }
    return true;
  }
  {
    TIndexSelectionGuard guard(cursor);
    cursor.TextSearchBitmap(bitmap, column->FieldNumber, text);
  }
  KeepSize(bitmap, size);
  if (!wanted) {
    bitmap.InvertAll();
    cursor.SweepDeletedFromBitmap(bitmap);
  }
  return true;
}

void BuildComparison(TDataCursor& cursor, TRecordsBitmap& bitmap, TExpToken& node,
                     std::uint8_t context) {
  if (IsTextSearch(node.Left()) && node.Kind == nkBinaryOperator) {
    if (!BuildTextSearch(cursor, bitmap, node)) ScanNode(cursor, bitmap, node, context);
    return;
  }
  const TExpToken* column = IndexedSideOf(node).Column;
  if (column == nullptr) {
    ScanNode(cursor, bitmap, node, context);
    return;
  }
  const std::int32_t partial = node.Kind == nkCompareOperator ? node.CompareLength : 0;
  const std::int32_t size = bitmap.Size();
  bool answered = false;
  {
    TIndexSelectionGuard guard(cursor);
    if (SelectAnsweringIndex(cursor, node)) {
      cursor.IndexCompareBitmap(bitmap, node.Code, *column, partial, node.Right());
      answered = true;
    }
  }
  if (!answered) {
    ScanNode(cursor, bitmap, node, context);
    return;
  }
  KeepSize(bitmap, size);
}

void BuildInList(TDataCursor& cursor, TRecordsBitmap& bitmap, TExpToken& node,
                 std::uint8_t context) {
  const TExpToken* column = IndexedSideOf(node).Column;
  TInListItems items(node);
  if (column == nullptr || items.Count() < 1) {
    ScanNode(cursor, bitmap, node, context);
    return;
  }
  const bool in = node.Code == pcIn;
  const std::int32_t size = bitmap.Size();
  bool answered = false;
  {
    TIndexSelectionGuard guard(cursor);
    if (SelectAnsweringIndex(cursor, node)) {
      if (in) {
        // Every value's keys marked in one bitmap.
        TFilterKeyRanges(cursor).IndexInListBitmap(bitmap, items);
        KeepSize(bitmap, size);
        return;
      }
      TRecordsBitmap result = SizedLike(bitmap);
      for (int i = 1; i <= items.Count(); ++i) {
        TRecordsBitmap item = SizedLike(bitmap);
        cursor.IndexCompareBitmap(item, in ? ocEqual : ocNotEqual, *column, 0, items.At(i - 1));
        KeepSize(item, size);
        if (i == 1) {
          result.Assign(item);
        } else if (in) {
          result.UnionWith(item);
        } else {
          result.IntersectWith(item);
        }
      }
      bitmap.Assign(result);
      answered = true;
    }
  }
  if (!answered) ScanNode(cursor, bitmap, node, context);
}

void BuildBetween(TDataCursor& cursor, TRecordsBitmap& bitmap, TExpToken& node,
                  std::uint8_t context) {
  const TExpToken* column = IndexedSideOf(node).Column;
  if (column == nullptr || node.ArgumentCount() < 3) {
    ScanNode(cursor, bitmap, node, context);
    return;
  }
  const std::int32_t size = bitmap.Size();
  bool answered = false;
  {
    TIndexSelectionGuard guard(cursor);
    if (SelectAnsweringIndex(cursor, node)) {
      cursor.IndexBetweenBitmap(bitmap, node.Code, *column, node.GetArgument(1),
                                node.GetArgument(2));
      answered = true;
    }
  }
  if (!answered) {
    ScanNode(cursor, bitmap, node, context);
    return;
  }
  KeepSize(bitmap, size);
}

void BuildBitmap(TDataCursor& cursor, TRecordsBitmap& bitmap, TExpToken& node,
                 std::uint8_t context) {
  if (bitmap.Size() == 0) return;
  if (!ContainsFieldReference(&node)) {
    // A constant condition: all live records or none.
    EvaluateExpression(node, nullptr, &cursor, &TDataCursor::LoadColumnValueForFilter,
                       CursorLocale(cursor));
    if (node.IsNull || !ConditionHolds(node)) {
      bitmap.ClearAll();
      return;
    }
    if (context != kAndContext) bitmap.SetAll();
    cursor.SweepDeletedFromBitmap(bitmap);
    return;
  }
  const std::uint8_t level = node.OptimizeLevel;
  switch (node.Kind) {
    case nkUnaryOperator: {
      if (level == 0 || node.Left() == nullptr ||
          (node.Code != ocNot && node.Code != ocNegate && node.Code != ocUnaryPlus)) {
        ScanNode(cursor, bitmap, node, context);
        return;
      }
      TRecordsBitmap operand(bitmap);
      BuildBitmap(cursor, operand, *node.Left(), node.Code);
      bitmap.Assign(operand);
      if (node.Code == ocNot) {
        bitmap.InvertAll();
        cursor.SweepDeletedFromBitmap(bitmap);
      }
      return;
    }
    case nkBinaryOperator:
      if (node.Code == ocAnd && level != 0) {
        TRecordsBitmap left(bitmap);
        BuildBitmap(cursor, left, *node.Left(), ocAnd);
        left.IntersectWith(bitmap);
        TRecordsBitmap right(left);
        BuildBitmap(cursor, right, *node.Right(), ocAnd);
        right.IntersectWith(left);
        bitmap.Assign(right);
        return;
      }
      if (node.Code == ocOr && level == 2) {
        TRecordsBitmap left(bitmap);
        BuildBitmap(cursor, left, *node.Left(), ocOr);
        TRecordsBitmap right = SizedLike(left);
        right.SetAll();
        BuildBitmap(cursor, right, *node.Right(), ocOr);
        right.UnionWith(left);
        bitmap.Assign(right);
        return;
      }
      if (node.Code >= ocEqual && node.Code <= ocLessOrEqual && level != 0) {
        BuildComparison(cursor, bitmap, node, context);
        return;
      }
      ScanNode(cursor, bitmap, node, context);
      return;
    case nkCompareOperator:
      if (level == 0 || node.Code < ocEqual || node.Code > ocLessOrEqual) {
        ScanNode(cursor, bitmap, node, context);
        return;
      }
      BuildComparison(cursor, bitmap, node, context);
      return;
    case nkExtendedOperator:
      if (level != 0 && (node.Code == pcIn || node.Code == pcNotIn)) {
        BuildInList(cursor, bitmap, node, context);
        return;
      }
      if (level != 0 && (node.Code == pcBetween || node.Code == pcNotBetween)) {
        BuildBetween(cursor, bitmap, node, context);
        return;
      }
      ScanNode(cursor, bitmap, node, context);
      return;
    default:
      ScanNode(cursor, bitmap, node, context);
      return;
  }
}

}  // namespace

TFilter::TFilter(TDataCursor& cursor, TFilterCallback callback, void* userData, bool withCosts,
                 bool narrowByPrior, bool ownsExpression, TExpToken* expression)
    : Cursor(cursor) {
  // The filter takes the tree it owns at once, so it is freed also when
  // the rating fails.
  std::unique_ptr<TExpToken> owned(ownsExpression ? expression : nullptr);
  UserData = userData;
  if (expression == nullptr) {
    IsCallback = true;
    Callback = callback;
  } else {
    Expression = expression;
    // Rated where it is evaluated: a server's cursor rates its own copy,
    // and here the rating is 0.
    OptimizeLevel = cursor.OptimizeFilterExpression(*expression, withCosts);
    Reordered = cursor.ReorderAndOperands(*expression, withCosts);
    if (Reordered) OptimizeLevel = cursor.OptimizeFilterExpression(*expression, withCosts);
  }
  // A filter's records are kept where its cursor keeps its visible set.
  if (cursor.HasBitmaps()) Bitmap = std::make_unique<TRecordsBitmap>();
  NarrowByPrior = narrowByPrior;
  OwnsExpression = owned.release() != nullptr;
}

TFilter::~TFilter() {
  if (OwnsExpression) delete Expression;
  Expression = nullptr;
  Active = false;
  OptimizeLevel = 0;
}

void TFilter::Evaluate(std::uint8_t context) {
  if (!Bitmap) return;  // the server evaluates a remote cursor's filters
  TDataTable* table = Cursor.Table();
  if (table == nullptr) return;
  if (context != kAndContext) {
    Bitmap->SetSize(table->GetPhysicalRecordCount());
    Bitmap->SetAll();
  }
  if (IsCallback) {
    OptimizeLevel = 0;
    Cursor.ScanFilterIntoBitmap(*Bitmap, nullptr, Callback, UserData,
                                context == kAndContext ? kAndContext : 0);
    return;
  }
  if (context != kAndContext) {
    BuildBitmap(Cursor, *Bitmap, *Expression, context);
    return;
  }
  // Index-answered nodes give every record that passes; the result keeps
  // to the candidates it was given.
  const TRecordsBitmap candidates(*Bitmap);
  BuildBitmap(Cursor, *Bitmap, *Expression, context);
  Bitmap->IntersectWith(candidates);
}

bool TFilter::TestRecord(std::int32_t physicalRecord, const std::uint8_t* record) {
  TRecordsBitmap own;
  TRecordsBitmap* bitmap = Bitmap.get();
  if (bitmap == nullptr) bitmap = &own;
  TDataTable* table = Cursor.Table();
  std::int32_t slots = table != nullptr ? table->GetPhysicalRecordCount() : 0;
  if (slots < physicalRecord) slots = physicalRecord;
  bitmap->SetSize(slots);
  bitmap->SetBit(physicalRecord);
  (void)Cursor.EvaluateFilterOnRecord(record, physicalRecord, Callback, UserData, Expression,
                                      *bitmap);
  return bitmap->GetBit(physicalRecord);
}

void TFilter::UpdateRecord(std::int32_t physicalRecord, const std::uint8_t* record) {
  (void)TestRecord(physicalRecord, record);
}

void TFilter::RemoveRecord(std::int32_t physicalRecord) {
  if (Bitmap) Bitmap->ClearBit(physicalRecord);
}

void TFilter::RefreshBoundValues(void* record, TExpressionOwner* owner,
                                 TColumnValueCallback reader) {
  if (Expression == nullptr) return;
  // An explicit stack: filter trees can be deep.
  std::vector<TExpToken*> pending{Expression};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) {
      if (TExpToken* argument = node->GetArgument(i)) pending.push_back(argument);
    }
    if (node->Kind != nkConstantValue || node->SourceColumn == nullptr) continue;
    TExpTokenPtr source = CopyExpression(node->SourceColumn);
    EvaluateExpression(*source, record, owner, reader, CursorLocale(Cursor));
    node->AssignValue(*source);
  }
}

void TFilter::CheckInvariants() const {
  if (IsCallback && (Expression != nullptr || OwnsExpression))
    throw std::logic_error("filter: a callback filter holds an expression");
  if (!IsCallback && (Expression == nullptr || Callback != nullptr))
    throw std::logic_error("filter: an expression filter lacks its tree or holds a routine");
  if (IsCallback && OptimizeLevel != 0)
    throw std::logic_error("filter: a callback filter is rated");
  if (OptimizeLevel > 2) throw std::logic_error("filter: level beyond 2");
  if ((Bitmap != nullptr) != Cursor.HasBitmaps())
    throw std::logic_error("filter: a bitmap exactly where the cursor keeps its bitmaps");
  if (Bitmap) Bitmap->CheckInvariants();
  if (Plan.Built() && Plan.Root() != Expression)
    throw std::logic_error("filter: a plan of another tree than its expression");
  Plan.CheckInvariants();
}

}  // namespace korvel
