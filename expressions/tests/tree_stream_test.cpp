/*
 * Saves expression trees to bytes, loads them back and damages the bytes in between to see that
 * the reader refuses them. A tree is a run of records, one per node, each made of 19 items with a
 * 4-byte length prefix, and links between records are offsets from the start of the buffer. The
 * helpers at the top find items by walking these prefixes, so that tests can overwrite one length
 * or value at a time. The writer reports trees it will not write with KORVEL_INVALIDFILTER, the
 * reader reports bad bytes with KORVEL_UNCOMPRESS. The last tests compare the format page with the
 * constants.
 */
#include "expressions/tree_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expressions/tests/tree_builders.h"
#include "expressions/tree_check.h"
#include "storage/engine/engine_error.h"
#include "testing/format_docs.h"

namespace korvel {
namespace {

using namespace testtrees;
using Bytes = std::vector<std::uint8_t>;

// The stream does not carry TableQualifier, so the original has to lose its qualifiers before it
// can compare equal to the tree read back. An explicit stack replaces recursion; nil children are
// pushed like others and skipped when popped.
void ClearQualifiers(TExpToken* tree) {
  std::vector<TExpToken*> pending{tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    node->TableQualifier.clear();
    pending.push_back(node->Left());
    pending.push_back(node->Right());
    for (int i = 0; i < node->ArgumentCount(); ++i) pending.push_back(node->GetArgument(i));
  }
}

// Reads buffer and expects 15002 with the caller's tree untouched.
void ExpectRefused(const Bytes& buffer, const std::string& what,
                   TKindNumbering numbering = TKindNumbering::knCurrent) {
  // The pointer is compared afterwards, not the content, so a reader that replaced the caller's
  // tree by an equal one would also fail.
  TExpTokenPtr sentinel = IntConstant(42);
  TExpToken* before = sentinel.get();
  try {
    (void)LoadExpressionTree(buffer, sentinel, numbering);
    // Records the failure without leaving the function, so the check of the caller's tree below
    // still runs.
    ADD_FAILURE() << what << ": accepted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_UNCOMPRESS) << what;
  }
  EXPECT_EQ(sentinel.get(), before) << what;
}

// Copies with memcpy because a prefix can start at any byte, aligned or not. There is no bounds
// check: the caller must know that four bytes follow.
std::uint32_t ReadLength(const Bytes& buffer, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, buffer.data() + at, 4);
  return value;
}

// Changes the prefix only. The item's bytes stay as they were, so a wrong length makes the reader
// look for the next item in the wrong place.
void WriteLength(Bytes& buffer, std::size_t at, std::uint32_t value) {
  std::memcpy(buffer.data() + at, &value, 4);
}

// Positions of the 19 item length prefixes of the record at position.
std::vector<std::size_t> ItemPositions(const Bytes& buffer, std::size_t position) {
  std::vector<std::size_t> positions;
  for (int item = 1; item <= kTreeRecordItems; ++item) {
    positions.push_back(position);
    // The next item starts after the 4-byte prefix and the value: with a text of one byte, item 1
    // is at 0 and item 2 at 0 + 4 + 1 = 5. The lengths are believed as they stand, so call this
    // only on a record whose prefixes are intact.
    position += 4 + ReadLength(buffer, position);
  }
  return positions;
}

// Also checks, on each use, that the returned size is the size of the buffer.
Bytes Save(const TExpToken* tree) {
  Bytes buffer;
  std::size_t size = SaveExpressionTree(tree, buffer);
  EXPECT_EQ(size, buffer.size());
  return buffer;
}

TEST(TreeStream, ConstantFiveIsA116ByteRecord) {
  auto five = IntConstant(5);
  Bytes buffer = Save(five.get());
  ASSERT_EQ(buffer.size(), 116u);
  EXPECT_EQ(TreeRecordSize(*five), 116u);
  // Item 1 "5", then item 2 the kind.
  EXPECT_EQ(ReadLength(buffer, 0), 1u);
  EXPECT_EQ(buffer[4], '5');
  EXPECT_EQ(ReadLength(buffer, 5), 1u);
  // Offset 9 is the kind byte: 4 bytes of prefix, 1 of text, then another 4 of prefix.
  EXPECT_EQ(buffer[9], 6);
  // Renumbers the node itself, from 6 to 5 here. After this the tree no longer has current kinds,
  // which is why the comparison below uses a newly built constant.
  ToStreamKinds(five.get());
  Bytes old = Save(five.get());
  EXPECT_EQ(old[9], 5);
  // Read back in either numbering: the same constant.
  TExpTokenPtr current;
  EXPECT_EQ(LoadExpressionTree(buffer, current), 116u);
  TExpTokenPtr fromOld;
  EXPECT_EQ(LoadExpressionTree(old, fromOld, TKindNumbering::knOld), 116u);
  auto expected = IntConstant(5);
  EXPECT_TRUE(SameExpression(current.get(), expected.get()));
  EXPECT_TRUE(SameExpression(fromOld.get(), expected.get()));
}

TEST(TreeStream, LeafRecordHasNoLinks) {
  auto leaf = Column("A");
  Bytes buffer = Save(leaf.get());
  auto items = ItemPositions(buffer, 0);
  // Items 16 to 19 are the left offset, the right offset, the argument count and the arguments
  // offset. Zero can mean "none" for an offset because position 0 is the root's own record, which
  // is nobody's child.
  for (int item = 16; item <= 19; ++item) {
    std::int32_t value;
    std::memcpy(&value, buffer.data() + items[static_cast<std::size_t>(item - 1)] + 4, 4);
    EXPECT_EQ(value, 0) << "item " << item;
  }
  TExpTokenPtr back;
  (void)LoadExpressionTree(buffer, back);
  EXPECT_EQ(back->Left(), nullptr);
  EXPECT_EQ(back->Right(), nullptr);
  EXPECT_EQ(back->ArgumentCount(), 0);
}

TEST(TreeStream, RandomTreesRoundTrip) {
  TRandomTrees random(20240611);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Depths 0 to 6 in turn, so single nodes are covered as well as larger trees.
    auto tree = random.Make(round % 7);
    // Stops here if the generator breaks its own promise, so that a later refusal by the reader
    // can only be blamed on the stream.
    ASSERT_EQ(CheckExpressionTree(tree.get(), TTreeCheckMode::tcReceived), "");
    Bytes buffer = Save(tree.get());
    TExpTokenPtr back;
    ASSERT_EQ(LoadExpressionTree(buffer, back), buffer.size());
    // Qualifiers are not carried; everything compared is.
    bool qualified = !SameExpression(tree.get(), back.get());
    // The comparison above has to come before this call: once the qualifiers are cleared, it could
    // no longer tell whether the tree had any.
    ClearQualifiers(tree.get());
    EXPECT_TRUE(SameExpression(tree.get(), back.get()));
    if (!qualified) {
      // Without qualifiers nothing was lost, so writing the loaded tree again must give the same
      // bytes.
      EXPECT_EQ(Save(back.get()), buffer);
    }
    EXPECT_EQ(CheckExpressionTree(back.get()), "");
    // The older numbering: renumber, write, read as old.
    ToStreamKinds(tree.get());
    Bytes old = Save(tree.get());
    // Puts the current kinds back. The loaded tree was translated while reading, so the two would
    // differ in every renumbered kind otherwise.
    FromStreamKinds(tree.get());
    TExpTokenPtr fromOld;
    ASSERT_EQ(LoadExpressionTree(old, fromOld, TKindNumbering::knOld), old.size());
    EXPECT_TRUE(SameExpression(tree.get(), fromOld.get()));
  }
}

TEST(TreeStream, WhatIsNotCarried) {
  auto tree = Binary(ocEqual, "=", Column("Name", "Customer"), StringConstant("x"));
  // Each field set from here on gets a value other than its default, so that finding the default
  // after loading proves it was not carried.
  tree->Line = 4;
  tree->Column = 9;
  tree->Left()->Parent = tree.get();
  tree->ConversionFailed = true;
  tree->Cost = 77;
  tree->MatchCount = 3;
  tree->Depth = 2;
  TExpTokenPtr back;
  (void)LoadExpressionTree(Save(tree.get()), back);
  EXPECT_EQ(back->Left()->TableQualifier, "");
  EXPECT_EQ(back->Left()->ColumnName, "Name");
  // The text is carried whole, so the qualifier can still be seen there although the field for it
  // comes back empty.
  EXPECT_EQ(back->Left()->Text, "Customer.Name");
  EXPECT_EQ(back->Line, 0);
  EXPECT_EQ(back->Column, 0);
  EXPECT_EQ(back->Left()->Parent, nullptr);
  EXPECT_FALSE(back->ConversionFailed);
  EXPECT_EQ(back->Cost, 0);
  EXPECT_EQ(back->MatchCount, 0);
  EXPECT_EQ(back->Depth, 0);
  EXPECT_EQ(back->Owner, nullptr);
  EXPECT_EQ(back->Query, nullptr);
}

TEST(TreeStream, NilTreeAndEmptyBuffer) {
  // Starts with bytes in it to show that saving a nil tree empties the buffer instead of leaving
  // old content.
  Bytes buffer{1, 2, 3};
  EXPECT_EQ(SaveExpressionTree(nullptr, buffer), 0u);
  EXPECT_TRUE(buffer.empty());
  TExpTokenPtr tree = IntConstant(1);
  TExpToken* before = tree.get();
  // An empty buffer is no error: it returns 0 and leaves the caller's tree in place, not reset to
  // nil.
  EXPECT_EQ(LoadExpressionTree(Bytes{}, tree), 0u);
  EXPECT_EQ(tree.get(), before);
}

// A tree that the reader would refuse for its nil arguments, name length or depth has to fail
// while saving, when the caller can still act on it.
TEST(TreeStream, WriterRefusesWhatCannotBeReadBack) {
  struct Case {
    const char* name;
    TExpTokenPtr tree;
  };
  std::vector<Case> cases;
  {
    auto node = Function(fcCoalesce, "COALESCE");
    node->SetArgument(1, IntConstant(1));  // argument 0 is nil
    cases.push_back({"nil argument", std::move(node)});
  }
  {
    auto node = Function(fcCast, "CAST", Column("A"));
    node->SetArgumentCount(3);  // type nodes never filled in
    cases.push_back({"nil type arguments", std::move(node)});
  }
  cases.push_back({"long name", Column(std::string(256, 'n'))});
  {
    TExpTokenPtr deep = IntConstant(0);
    for (int i = 1; i <= kMaxExpressionDepth; ++i) deep = Unary(ocNegate, "-", std::move(deep));
    cases.push_back({"too deep", std::move(deep)});
  }
  for (auto& c : cases) {
    Bytes buffer;
    try {
      (void)SaveExpressionTree(c.tree.get(), buffer);
      ADD_FAILURE() << c.name << ": written";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDFILTER) << c.name;
    }
  }
  // 255 characters and exactly the depth limit are fine.
  Bytes buffer;
  auto name255 = Column(std::string(255, 'n'));
  EXPECT_GT(SaveExpressionTree(name255.get(), buffer), 0u);
  TExpTokenPtr deep = IntConstant(0);
  // Stops one pass earlier than the loop above: the constant plus kMaxExpressionDepth - 1
  // operators is exactly the limit.
  for (int i = 1; i < kMaxExpressionDepth; ++i) deep = Unary(ocNegate, "-", std::move(deep));
  buffer = Save(deep.get());
  TExpTokenPtr back;
  EXPECT_EQ(LoadExpressionTree(buffer, back), buffer.size());
  EXPECT_EQ(ExpressionDepth(back.get()), kMaxExpressionDepth);
}

// A tree with every kind of item filled: used to damage the bytes.
TExpTokenPtr SampleTree() {
  // Seven nodes, so seven records: AND, IN with its three arguments, and UPPER with its one. Tests
  // below rely on that count and on IN being the left operand.
  auto tree = Binary(ocAnd, "AND", Predicate(pcIn, "IN", Column("A"), IntConstant(1),
                                             StringConstant("two")),
                     Function(fcUpper, "UPPER", Column("Name")));
  return tree;
}

TEST(TreeReader, EveryTruncationIsRefused) {
  auto tree = SampleTree();
  Bytes buffer = Save(tree.get());
  // Starts at 1 because a buffer of length 0 is accepted as "no tree".
  for (std::size_t length = 1; length < buffer.size(); ++length) {
    Bytes cut(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    ExpectRefused(cut, "cut at " + std::to_string(length));
  }
}

TEST(TreeReader, TrailingBytesAreRefused) {
  Bytes buffer = Save(SampleTree().get());
  buffer.push_back(0);
  ExpectRefused(buffer, "one byte more");
  Bytes twice = Save(IntConstant(1).get());
  // The copy is needed because a vector must not be given a range of its own elements to insert.
  Bytes second = twice;
  twice.insert(twice.end(), second.begin(), second.end());
  // The appended bytes are a complete record by themselves, yet one tree has to account for the
  // whole buffer.
  ExpectRefused(twice, "a second tree");
}

// Each item's length set to values around its right one.
TEST(TreeReader, EveryItemLengthOutOfRangeIsRefused) {
  auto tree = SampleTree();
  Bytes buffer = Save(tree.get());
  // The records in order, and each one's item positions.
  std::vector<std::size_t> records;
  for (std::size_t at = 0; at < buffer.size();) {
    records.push_back(at);
    auto items = ItemPositions(buffer, at);
    // Item 19 is the last of a record, so the next record begins right after its value.
    at = items.back() + 4 + ReadLength(buffer, items.back());
  }
  // One record for each node of the sample; any other number would mean the walk above went out of
  // step.
  ASSERT_EQ(records.size(), 7u);
  for (std::size_t record : records) {
    auto items = ItemPositions(buffer, record);
    for (int item = 1; item <= kTreeRecordItems; ++item) {
      std::size_t at = items[static_cast<std::size_t>(item - 1)];
      std::uint32_t length = ReadLength(buffer, at);
      // One above the right length, two values far beyond any buffer here, the second with only
      // the top bit set, and the size of the whole buffer, which cannot fit after a prefix.
      std::vector<std::uint32_t> wrong = {length + 1, 0xFFFFFFFFu, 0x80000000u,
                                          static_cast<std::uint32_t>(buffer.size())};
      // Skipped for empty items: 0 - 1 would wrap round to 0xFFFFFFFF, which is already in the
      // list.
      if (length > 0) wrong.push_back(length - 1);
      for (std::uint32_t bad : wrong) {
        Bytes damaged = buffer;
        WriteLength(damaged, at, bad);
        ExpectRefused(damaged, "record at " + std::to_string(record) + " item " +
                                   std::to_string(item) + " length " + std::to_string(bad));
      }
    }
  }
}

// Skips the prefix to reach the value. For the record of the constant 5, item 2 starts at 5 and
// its value is at 9.
std::size_t ItemValueAt(const Bytes& buffer, std::size_t record, int item) {
  return ItemPositions(buffer, record)[static_cast<std::size_t>(item - 1)] + 4;
}

// Overwrites four bytes with four, so no other item moves. Use it only on items whose value is
// that wide.
void PutInt32(Bytes& buffer, std::size_t at, std::int32_t value) {
  std::memcpy(buffer.data() + at, &value, 4);
}

TEST(TreeReader, ValuesOutOfRangeAreRefused) {
  // Root AND at 0 with left IN (3 arguments) and right UPPER (1 argument).
  auto tree = SampleTree();
  Bytes buffer = Save(tree.get());
  // Item 16 of the root is its left offset. Offsets count from the start of the buffer, so the
  // value is directly the position of the IN record.
  std::size_t inRecord = static_cast<std::size_t>(
      [&] { std::int32_t v; std::memcpy(&v, buffer.data() + ItemValueAt(buffer, 0, 16), 4); return v; }());
  struct Case {
    const char* name;
    std::size_t record;
    int item;
    std::int32_t value;
  };
  // Each case spoils one value in a fresh copy. IN has 3 arguments, so 4 and 2 miss by one on
  // either side. A count of zero with an offset, or an offset of zero with a count, contradicts
  // itself. Giving the root's right offset the position of IN would make both operands share one
  // record.
  const Case cases[] = {
      {"argument count one more", inRecord, 18, 4},
      {"argument count one less", inRecord, 18, 2},
      {"argument count huge", inRecord, 18, 0x7FFFFFFF},
      {"argument count negative", inRecord, 18, -1},
      {"argument count zero with an offset", inRecord, 18, 0},
      {"arguments offset zero with a count", inRecord, 19, 0},
      {"arguments offset elsewhere", inRecord, 19, 4},
      {"arguments offset negative", inRecord, 19, -116},
      {"left offset elsewhere", 0, 16, 1},
      {"left offset past the end", 0, 16, 1 << 30},
      {"left offset removed", 0, 16, 0},
      {"right offset removed", 0, 17, 0},
      {"right offset on the left", 0, 17, static_cast<std::int32_t>(inRecord)},
      {"right offset negative", 0, 17, -5},
      {"data size negative", 0, 7, -1},
      {"data size larger", 0, 7, 1},
  };
  for (const auto& c : cases) {
    Bytes damaged = buffer;
    PutInt32(damaged, ItemValueAt(damaged, c.record, c.item), c.value);
    ExpectRefused(damaged, c.name);
  }
  struct ByteCase {
    const char* name;
    int item;
    std::uint8_t value;
  };
  // These items are one byte wide and all cases hit the root's record, so a single assignment is
  // enough and the lengths stay right.
  const ByteCase byteCases[] = {
      {"kind unknown", 2, 9},          {"kind 7", 2, 7},      {"kind 0", 2, 0},
      {"code not for the kind", 3, 28}, {"optimise level 3", 4, 3},
      {"is-null 2", 9, 2},              {"case flag 2", 11, 2}, {"data type unknown", 13, 13},
  };
  for (const auto& c : byteCases) {
    Bytes damaged = buffer;
    damaged[ItemValueAt(damaged, 0, c.item)] = c.value;
    ExpectRefused(damaged, c.name);
  }
  // The older numbering has no number 7 or 8.
  Bytes old = buffer;
  old[ItemValueAt(old, 0, 2)] = 8;
  ExpectRefused(old, "old kind 8", TKindNumbering::knOld);
}

TEST(TreeReader, CountsBeyondTheBytesLeftAreRefused) {
  // Each promised argument needs a minimal record: a count one above what
  // the bytes can hold is refused before anything is allocated for it.
  auto node = Function(fcCoalesce, "COALESCE");
  // Empty texts keep the argument records small, so that the space left after the parent leaves no
  // room for an eleventh.
  for (int i = 0; i < 10; ++i) node->AddArgument(NullConstant(""));
  Bytes buffer = Save(node.get());
  TExpTokenPtr back;
  // The intact buffer has to load first; only then does the refusal below say something about the
  // count.
  EXPECT_EQ(LoadExpressionTree(buffer, back), buffer.size());
  Bytes damaged = buffer;
  // Claims 11 arguments where 10 records follow.
  PutInt32(damaged, ItemValueAt(damaged, 0, 18), 11);
  ExpectRefused(damaged, "count one above");
}

TEST(TreeReader, TooDeepBufferIsRefused) {
  // Written record by record: the writer itself refuses such a tree.
  constexpr int kDepth = kMaxExpressionDepth + 1;
  Bytes buffer;
  std::size_t position = 0;
  TExpToken negate(nkUnaryOperator, ocNegate, "-");
  for (int i = 0; i < kDepth - 1; ++i) {
    TTreeRecordLinks links;
    // The operand's record comes straight after its parent, so the offset is the parent's position
    // plus its size. With records of size R the first links to R, the second to 2R.
    links.LeftOffset = static_cast<std::int32_t>(position + TreeRecordSize(negate));
    position = SaveToBuffer(negate, links, buffer, position);
  }
  auto leaf = IntConstant(1);
  // The constant ends the chain, so it is written with default links.
  position = SaveToBuffer(*leaf, {}, buffer, position);
  ASSERT_EQ(position, buffer.size());
  ExpectRefused(buffer, "one level too deep");
  // Cut one level off the top: the limit itself is accepted.
  Bytes fits(buffer.begin() + static_cast<std::ptrdiff_t>(TreeRecordSize(negate)), buffer.end());
  // Offsets are absolute: rewrite them for the shorter buffer.
  for (std::size_t at = 0, i = 0; i + 1 < static_cast<std::size_t>(kDepth - 1);
       ++i, at += TreeRecordSize(negate)) {
    // Every remaining record moved down by one record size R, so its link must shrink by the same:
    // the first one held 2R and now needs R. The loop covers the kDepth - 2 operators that are
    // left and stops before the constant, which links to nothing.
    PutInt32(fits, ItemValueAt(fits, at, 16), static_cast<std::int32_t>(at + TreeRecordSize(negate)));
  }
  TExpTokenPtr back;
  EXPECT_EQ(LoadExpressionTree(fits, back), fits.size());
  EXPECT_EQ(ExpressionDepth(back.get()), kMaxExpressionDepth);
}

// Every tree in the list can be saved, so the writer is less strict than the reader here. The
// refusal must come from the reader's demand that a tree can be evaluated.
TEST(TreeReader, ReceivedTreesMustBeEvaluable) {
  struct Case {
    const char* name;
    TExpTokenPtr tree;
  };
  std::vector<Case> cases;
  {
    auto text = StringConstant("abc");
    // The value is "abc" and its closing zero, four bytes. Overwriting index 3 removes the zero
    // while the size stays the same.
    text->Value()[3] = 'd';  // no terminator within the size
    cases.push_back({"unterminated string", std::move(text)});
  }
  {
    auto memo = Column("Notes");
    memo->DataType = 3;
    memo->SubType = 22;
    memo->SetSize(4);
    // Four characters fill the four bytes, which leaves no room for a terminator.
    std::memcpy(memo->Value(), "abcd", 4);
    cases.push_back({"unterminated memo", std::move(memo)});
  }
  {
    auto constant = IntConstant(1);
    constant->DataType = 99;
    cases.push_back({"unknown type", std::move(constant)});
  }
  cases.push_back({"NULLIF without work node",
                   Function(fcNullIf, "NULLIF", IntConstant(1), IntConstant(2))});
  {
    auto work = NewExpToken(nkConstantValue, 0, "");
    // The third argument is there, so the count is right, but its type is not the boolean one that
    // the evaluator's work node must have.
    work->DataType = 6;
    work->SetSize(4);
    cases.push_back({"NULLIF with a work node not boolean",
                     Function(fcNullIf, "NULLIF", IntConstant(1), IntConstant(2), std::move(work))});
  }
  {
    // Two conditions call for three results, the last being the ELSE, and only two are given.
    auto conditions = Function(fcCaseWhenList, "", IntConstant(1), IntConstant(2));
    auto results = Function(fcCaseResultList, "", IntConstant(1), IntConstant(2));
    cases.push_back({"CASE results not one more",
                     Function(fcCase, "CASE", std::move(conditions), std::move(results))});
  }
  cases.push_back({"WHEN list alone", Function(fcCaseWhenList, "", IntConstant(1))});
  cases.push_back({"nested query", Predicate(pcInSelect, "IN", Column("A"), Column("*"))});
  cases.push_back({"function with too many arguments",
                   Function(fcUpper, "UPPER", Column("A"), Column("B"))});
  cases.push_back({"between with two", Predicate(pcBetween, "BETWEEN", Column("A"), Column("B"))});
  {
    auto compare = Binary(ocEqual, "=", Column("A"), StringConstant("x"));
    // The builder makes a plain binary operator, so the kind is changed afterwards to get a
    // compare node that can have a compare length.
    compare->Kind = nkCompareOperator;
    compare->CompareLength = -1;
    cases.push_back({"negative compare length", std::move(compare)});
  }
  for (auto& c : cases) {
    Bytes buffer = Save(c.tree.get());
    ExpectRefused(buffer, c.name);
  }
  // The evaluable forms pass.
  auto work = NewExpToken(nkConstantValue, 0, "");
  // Setting a value gives the work node the boolean type that the case without it was refused for.
  work->SetBooleanValue(false);
  auto nullIf = Function(fcNullIf, "NULLIF", IntConstant(1), IntConstant(2), std::move(work));
  TExpTokenPtr back;
  EXPECT_GT(LoadExpressionTree(Save(nullIf.get()), back), 0u);
  auto caseTree = CaseOf(Binary(ocEqual, "=", Column("X"), IntConstant(1)), StringConstant("a"),
                         NullConstant());
  EXPECT_GT(LoadExpressionTree(Save(caseTree.get()), back), 0u);
  // No column here has a qualifier, so the trees compare equal without clearing anything first.
  EXPECT_TRUE(SameExpression(back.get(), caseTree.get()));
}

TEST(TreeReader, RandomDamageNeverCrashes) {
  TRandomTrees random(7);
  // Damage has a generator of its own, so changing how many bytes are hit does not change which
  // trees are made.
  std::mt19937 bytes(99);
  for (int round = 0; round < 400; ++round) {
    auto tree = random.Make(4);
    Bytes buffer = Save(tree.get());
    Bytes damaged = buffer;
    // One to four bytes are overwritten. A random byte may equal the old one, and two may hit the
    // same place, so a buffer can come through unchanged.
    int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) {
      std::size_t at = bytes() % damaged.size();
      damaged[at] = static_cast<std::uint8_t>(bytes());
    }
    TExpTokenPtr back;
    try {
      (void)LoadExpressionTree(damaged, back);
      // Accepted: it writes back byte for byte.
      EXPECT_EQ(Save(back.get()), damaged) << round;
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_UNCOMPRESS);
      // Nothing was in back before the call, so a refused load must leave it nil and not half
      // built.
      EXPECT_EQ(back, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// The format page against the constants.

std::vector<std::vector<std::string>> ReadTable(const std::string& marker) {
  // Finds the line equal to marker and collects the table after it. Other lines before the table
  // are passed over, and the first one after it ends the reading. The header and the rule line
  // come back as rows 0 and 1. A marker that is not found gives no rows, which the size checks of
  // the callers catch.
  std::ifstream in(testing::FormatDocPath("expression_tree.md"));
  EXPECT_TRUE(in.good());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == marker) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty() || line[0] != '|') {
      if (!rows.empty()) break;
      continue;
    }
    std::vector<std::string> cells;
    // The leading bar is cut off so that no empty cell precedes the first one. A closing bar at
    // the very end adds none either: "| 1 | 4 |" gives "1" and "4".
    std::stringstream cellsIn(line.substr(1));
    std::string cell;
    while (std::getline(cellsIn, cell, '|')) {
      auto first = cell.find_first_not_of(' ');
      auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(TreeFormat, RecordTableMatchesTheConstants) {
  auto rows = ReadTable("<!-- tree-record -->");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTreeRecordItems) + 2);  // header, rule
  std::size_t fixed = 0;
  for (int item = 1; item <= kTreeRecordItems; ++item) {
    // Items count from 1 and two rows come before them, so item 1 is in row 2.
    const auto& row = rows[static_cast<std::size_t>(item) + 1];
    EXPECT_EQ(row[0], std::to_string(item));
    int width = kTreeItemWidths[static_cast<std::size_t>(item)];
    // A negative width marks an item of variable length. The page must describe it in words
    // instead of a number, and it adds only its prefix to the smallest record size.
    if (width < 0) {
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(row[1][0]))) << "item " << item;
    } else {
      EXPECT_EQ(row[1], std::to_string(width)) << "item " << item;
      fixed += static_cast<std::size_t>(width);
    }
    fixed += kTreeItemLengthSize;
  }
  EXPECT_EQ(fixed, kMinTreeRecordSize);
  // The writer lays out exactly these widths.
  auto node = Column("AB");
  // Replaces the text, which would otherwise be "AB" like the name. The three variable items now
  // have lengths 3, 2 and 5, so swapping two of them would show.
  node->Text = "xyz";
  node->SetSize(5);
  Bytes buffer = Save(node.get());
  auto items = ItemPositions(buffer, 0);
  for (int item = 1; item <= kTreeRecordItems; ++item) {
    int width = kTreeItemWidths[static_cast<std::size_t>(item)];
    std::uint32_t length = ReadLength(buffer, items[static_cast<std::size_t>(item - 1)]);
    std::uint32_t expected = width >= 0                  ? static_cast<std::uint32_t>(width)
                             : item == kTreeTextItem   ? 3u
                             : item == kTreeNameItem   ? 2u
                                                       : 5u;
    EXPECT_EQ(length, expected) << "item " << item;
  }
}

TEST(TreeFormat, KindTableMatchesTheRenumbering) {
  auto rows = ReadTable("<!-- tree-kinds -->");
  // Row 0 holds the current kinds, row 1 is the rule and row 2 the older numbers. The kind itself
  // is the index of the cell.
  ASSERT_EQ(rows.size(), 3u);
  for (int kind = kMinNodeKind; kind <= kMaxNodeKind; ++kind) {
    EXPECT_EQ(rows[0][static_cast<std::size_t>(kind)], std::to_string(kind));
    EXPECT_EQ(rows[2][static_cast<std::size_t>(kind)], std::to_string(kOldStreamKinds[kind]));
    TExpToken node(static_cast<TExpNodeKind>(kind), 0, "");
    ToStreamKinds(&node);
    EXPECT_EQ(node.Kind, kOldStreamKinds[kind]);
    FromStreamKinds(&node);
    // Getting the same kind back for each one also means that no two kinds may share an old
    // number.
    EXPECT_EQ(node.Kind, kind);
  }
  // The change lies between these two neighbours: 40500 still gets the older kinds and 40501 is
  // the first to get the current ones.
  EXPECT_EQ(KindNumberingForPeer(40500), TKindNumbering::knOld);
  EXPECT_EQ(KindNumberingForPeer(40501), TKindNumbering::knCurrent);
  // A nil tree has nothing to renumber, and both calls must simply return.
  ToStreamKinds(nullptr);
  FromStreamKinds(nullptr);
}

}  // namespace
}  // namespace korvel
