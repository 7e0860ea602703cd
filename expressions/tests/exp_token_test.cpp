/*
 * Exercises one expression node first, then whole trees of such nodes, then the SQL text made from
 * trees. The node tests put values, attributes and arguments into a TExpToken and read them back,
 * down to single bytes and buffer capacities. The tree tests build small expressions with the
 * testtrees helpers and pass them to the free functions that copy, compare, search, check and free
 * them. Ownership runs downwards from a node to its children, while Parent and the other links are
 * borrowed pointers that a test sets by hand where it needs them. Most tests are tables of cases,
 * with a row name or input printed on failure.
 */
#include "expressions/exp_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expressions/tests/tree_builders.h"
#include "expressions/tree_check.h"
#include "storage/engine/custom_value_slot.h"

namespace korvel {
namespace {

using namespace testtrees;

TEST(ExpToken, NewNodeHoldsNoBufferAndNoArguments) {
  TExpToken node;
  EXPECT_EQ(node.ValueCapacity(), 0);
  // Without a buffer the value reads as zeros, as far as any fixed-size
  // type reaches.
  const TExpToken& view = node;
  for (int i = 0; i < kMinValueCapacity; ++i) ASSERT_EQ(view.Value()[i], 0) << i;
  // Asked again after the reads: looking at the value through a const reference must not give the
  // node a buffer.
  EXPECT_EQ(node.ValueCapacity(), 0);
  EXPECT_EQ(node.ArgumentCount(), 0);
  EXPECT_EQ(node.DataSize(), 0);
  EXPECT_EQ(node.Left(), nullptr);
  EXPECT_EQ(node.Parent, nullptr);
}

// Each row makes two reservations in turn and checks the capacity after the second. From 5000, a
// request of 6000 gives 10000 because doubling exceeds it, while 20000 exceeds the doubled size
// and is taken as it is. In the last row the request of 1 is first raised to kMinValueCapacity, so
// asking for one byte more doubles that floor.
TEST(ExpToken, ReserveValueSizesTheBuffer) {
  struct Case {
    std::int32_t before;  // reserved first
    std::int32_t request;
    std::int32_t capacity;
  };
  const Case cases[] = {
      // Nothing asked, nothing allocated.
      {0, 0, 0}, {0, -3, 0},
      // The first buffer is exact above the floor.
      {0, 1, kMinValueCapacity}, {0, kMinValueCapacity, kMinValueCapacity},
      {0, kMinValueCapacity + 1, kMinValueCapacity + 1}, {0, 100000, 100000},
      // Never shrinks; growing again at least doubles.
      {5000, 10, 5000}, {5000, 0, 5000}, {5000, 5000, 5000}, {5000, 6000, 10000},
      {5000, 20000, 20000}, {1, kMinValueCapacity + 1, 2 * kMinValueCapacity},
  };
  for (const auto& c : cases) {
    TExpToken node;
    node.ReserveValue(c.before);
    node.ReserveValue(c.request);
    // Capacity is compared before the non-const Value() is called below, since that call has to
    // supply a buffer even in the rows that expect 0 here.
    EXPECT_EQ(node.ValueCapacity(), c.capacity) << c.before << " then " << c.request;
    ASSERT_NE(node.Value(), nullptr);
    // The capacity is read anew instead of using c.capacity: in the rows that expect 0 the index
    // would be -1, but by now Value() has had to provide a buffer.
    node.Value()[node.ValueCapacity() - 1] = 7;  // ASan: the whole buffer is ours
  }
}

// The text takes four bytes, three characters and the terminator, so the comparison covers bytes 0
// to 3 and the zero check starts at byte 4. Growth has to clear the new room itself, as a freshly
// allocated block could hold anything.
TEST(ExpToken, GrowthKeepsBytesAndZeroFills) {
  TExpToken node;
  node.SetStringValue("abc");
  node.ReserveValue(4000);
  EXPECT_EQ(std::memcmp(node.Value(), "abc", 4), 0);
  for (int i = 4; i < 4000; ++i) ASSERT_EQ(node.Value()[i], 0) << i;
}

TEST(ExpToken, SetSizeZeroKeepsABuffer) {
  TExpToken node(nkConstantValue, 0, "x");
  node.SetSize(3000);
  // Size and capacity are separate: dropping the size to 0 empties the data but keeps the 3000
  // bytes, which stay writable through Value().
  node.SetSize(0);
  EXPECT_EQ(node.DataSize(), 0);
  EXPECT_EQ(node.ValueCapacity(), 3000);
  ASSERT_NE(node.Value(), nullptr);
  node.Value()[2999] = 7;  // ASan: the whole buffer is ours
  // CheckExpressionTree answers with an empty string when it finds nothing wrong, and with a
  // description otherwise.
  EXPECT_EQ(CheckExpressionTree(&node), "");
}

// Random sizes and values against a model of the data bytes: the buffer
// always holds the data (invariant 5, through CheckExpressionTree), keeps
// the bytes a growth must keep, and stays in proportion to the largest size
// asked for.
TEST(ExpToken, ValueBufferFollowsAModelOfItsData) {
  // The seed is fixed and std::mt19937 gives the same sequence everywhere, so a failing round and
  // step can be reproduced.
  std::mt19937 random(6502);
  for (int round = 0; round < 200; ++round) {
    TExpToken node(nkConstantValue, 0, "c");
    std::vector<std::uint8_t> model;  // the data bytes
    std::int32_t largest = 0;
    for (int step = 0; step < 40; ++step) {
      // Mostly small values, now and then a large one.
      const std::int32_t size = static_cast<std::int32_t>(
          random() % 8 == 0 ? random() % 5000 : random() % 48);
      switch (random() % 5) {
        case 0: {  // bytes set together with the size
          model.resize(static_cast<std::size_t>(size));
          for (auto& b : model) b = static_cast<std::uint8_t>(random());
          // A size of 0 occurs too, and data() of an empty vector may be null, so SetValueBytes
          // has to accept a null pointer together with a zero length.
          node.SetValueBytes(model.data(), size);
          break;
        }
        case 1: {  // a text: its characters and a terminator
          // With size 0 the text is empty, yet the value still has one data byte, the terminator
          // that the model gets below.
          const std::string text(static_cast<std::size_t>(size), static_cast<char>('a' + step % 26));
          node.SetStringValue(text);
          model.assign(text.begin(), text.end());
          model.push_back(0);
          break;
        }
        case 2: {  // a size, then writing every byte of it
          // Every byte of the new size is written before the comparison, so nothing is claimed
          // about what SetSize leaves in bytes it newly exposes.
          node.SetSize(size);
          model.resize(static_cast<std::size_t>(size));
          for (std::int32_t i = 0; i < size; ++i) {
            model[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random());
            node.Value()[i] = model[static_cast<std::size_t>(i)];
          }
          break;
        }
        case 3:  // room only: the data stays as it is
          // This may move the data to a larger buffer, but the model is left alone, so the checks
          // below prove that neither the size nor the bytes changed.
          node.ReserveValue(size);
          break;
        default: {  // a value copied from another node
          TExpToken source;
          source.SetIntegerValue(static_cast<std::int32_t>(random()));
          node.AssignValue(source);
          // The value is now the four bytes of an integer, however long the node's data was
          // before: AssignValue must lower the size as well as raise it.
          model.assign(source.Value(), source.Value() + 4);
          break;
        }
      }
      // size + 1 allows for the terminator of a text, and the model size covers the four bytes of
      // an integer when size itself is smaller. Since this is a running maximum, a buffer kept
      // from an earlier large value stays within the bound below.
      largest = std::max({largest, size + 1, static_cast<std::int32_t>(model.size())});
      ASSERT_EQ(CheckExpressionTree(&node), "") << round << "/" << step;
      ASSERT_EQ(node.DataSize(), static_cast<std::int32_t>(model.size()));
      // The empty case is decided first because memcmp must not be given a null pointer, even for
      // a length of 0.
      ASSERT_TRUE(model.empty() || std::memcmp(node.Value(), model.data(), model.size()) == 0)
          << round << "/" << step;
      // A buffer grows only when a request exceeds its capacity, so doubling the old capacity
      // stays below twice that request. For example, 5000 growing for 6000 becomes 10000, under
      // the limit of 12000. The floor covers nodes that have held only tiny values.
      ASSERT_LE(node.ValueCapacity(), std::max(kMinValueCapacity, 2 * largest)) << round << "/" << step;
    }
  }
}

TEST(ExpToken, ValueSettersGiveTypeSizeAndClearNull) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(TExpToken& node);
    std::uint8_t type;
    std::int32_t size;
    std::vector<std::uint8_t> bytes;
  };
  // The expected bytes are in little-endian order: 258 is 0x0102 and is stored as 2, 1, and -2 is
  // FE followed by three FF bytes. The float is an eight-byte double, where 1.0 is
  // 0x3FF0000000000000. A boolean takes two bytes, and the string size counts the terminator.
  const Case cases[] = {
      {"string", [](TExpToken& n) { n.SetStringValue("ab"); }, 1, 3, {'a', 'b', 0}},
      {"integer", [](TExpToken& n) { n.SetIntegerValue(-2); }, 6, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"large int", [](TExpToken& n) { n.SetLargeIntValue(258); }, 18, 8, {2, 1, 0, 0, 0, 0, 0, 0}},
      {"float", [](TExpToken& n) { n.SetFloatValue(1.0); }, 7, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"boolean", [](TExpToken& n) { n.SetBooleanValue(true); }, 4, 2, {1, 0}},
  };
  for (const auto& c : cases) {
    TExpToken node(nkConstantValue, 0, "v");
    // The node starts out null, with a subtype and a scale left from some other type, so a setter
    // that failed to reset one of them would be caught.
    node.IsNull = true;
    node.SubType = 22;
    node.Scale = 4;
    c.set(node);
    EXPECT_FALSE(node.IsNull) << c.name;
    EXPECT_EQ(node.DataType, c.type) << c.name;
    EXPECT_EQ(node.SubType, 0) << c.name;
    EXPECT_EQ(node.Scale, 0) << c.name;
    ASSERT_EQ(node.DataSize(), c.size) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(node.Value(), node.Value() + c.size), c.bytes) << c.name;
  }
}

// Gives each copied attribute a value that a new node is not expected to have, so that an
// attribute missed by Assign shows up as a difference.
TEST(ExpToken, AssignCopiesAttributesButNoChildren) {
  auto source = Binary(ocEqual, "=", Column("A", "T"), IntConstant(1));
  source->AddArgument(IntConstant(9));
  source->Line = 3;
  source->Column = 7;
  source->Cost = 1234567890123;
  source->MatchCount = 55;
  source->Depth = 4;
  source->SetStringValue("hello");
  // This node and the three objects below are locals destroyed before source, so source and target
  // may only borrow the pointers. A destructor that freed or followed one of them would break
  // here.
  TExpToken other;
  source->SourceColumn = &other;
  struct TOwner : TExpressionOwner {} owner;
  struct TQuery : TQueryBlock {} query;
  struct TTerm : TAggregateTermLink {} term;
  source->Owner = &owner;
  source->Query = &query;
  source->AggregateTerm = &term;
  source->Left()->Parent = source.get();
  source->OptimizeLevel = 2;
  source->CompareLength = 3;
  source->CaseInsensitive = true;
  source->ReservedFlag = 9;
  source->FieldNumber = 12;
  source->ColumnName = "Col";
  source->TableQualifier = "Tab";
  TExpToken target;
  // The target gets a left child of its own beforehand, to show that Assign neither replaces nor
  // frees what the target already owns.
  target.SetLeft(IntConstant(2));
  target.Assign(*source);
  EXPECT_EQ(target.Text, "=");
  EXPECT_EQ(target.Kind, nkBinaryOperator);
  EXPECT_EQ(target.Code, ocEqual);
  EXPECT_EQ(target.Line, 3);
  EXPECT_EQ(target.Column, 7);
  EXPECT_EQ(target.Cost, 1234567890123);
  EXPECT_EQ(target.MatchCount, 55);
  EXPECT_EQ(target.Depth, 4);
  EXPECT_EQ(target.SourceColumn, &other);
  EXPECT_EQ(target.Owner, &owner);
  EXPECT_EQ(target.Query, &query);
  EXPECT_EQ(target.AggregateTerm, &term);
  EXPECT_EQ(target.OptimizeLevel, 2);
  EXPECT_EQ(target.CompareLength, 3);
  EXPECT_TRUE(target.CaseInsensitive);
  EXPECT_EQ(target.ReservedFlag, 9);
  EXPECT_EQ(target.FieldNumber, 12);
  EXPECT_EQ(target.ColumnName, "Col");
  EXPECT_EQ(target.TableQualifier, "Tab");
  EXPECT_EQ(target.Parent, nullptr);  // where a node stands is not copied
  // Five characters and the terminator.
  EXPECT_EQ(target.DataSize(), 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(target.Value()), "hello");
  // The children stay where they were: no child is owned twice.
  ASSERT_NE(target.Left(), nullptr);
  EXPECT_EQ(target.Left()->Text, "2");
  EXPECT_EQ(target.Right(), nullptr);
  EXPECT_EQ(target.ArgumentCount(), 0);
}

// The value travels with its type, scale, size and ConversionFailed flag, while the kind and text
// that say what the target is remain untouched.
TEST(ExpToken, AssignValueCopiesOnlyTheValue) {
  TExpToken source(nkConstantValue, 0, "'x'");
  source.SetStringValue(std::string(2000, 'q'));
  source.ConversionFailed = true;
  source.Scale = 2;
  TExpToken target(nkColumnName, 0, "A");
  target.ColumnName = "A";
  target.AssignValue(source);
  EXPECT_EQ(target.Kind, nkColumnName);
  EXPECT_EQ(target.Text, "A");
  EXPECT_EQ(target.DataSize(), 2001);
  EXPECT_GE(target.ValueCapacity(), 2001);
  EXPECT_TRUE(target.ConversionFailed);
  EXPECT_EQ(target.Scale, 2);
  EXPECT_EQ(target.DataType, 1);
  // Index 1999 is the last character of the text; the terminator follows at 2000, which makes the
  // size 2001.
  EXPECT_EQ(target.Value()[1999], 'q');
}

TEST(ExpToken, ArgumentsGrowWithNilEntries) {
  TExpToken node(nkFunctionName, fcCoalesce, "COALESCE");
  // An index outside the list, negative ones included, reads as a null argument and is not an
  // error.
  EXPECT_EQ(node.GetArgument(0), nullptr);
  EXPECT_EQ(node.GetArgument(-1), nullptr);
  // Setting index 3 on an empty list creates four entries, of which 0 to 2 are null. Code that
  // walks arguments must therefore expect gaps.
  node.SetArgument(3, IntConstant(3));
  EXPECT_EQ(node.ArgumentCount(), 4);
  EXPECT_EQ(node.GetArgument(1), nullptr);
  EXPECT_EQ(node.GetArgument(3)->Text, "3");
  EXPECT_EQ(node.GetArgument(4), nullptr);
  node.SetArgument(3, IntConstant(4));  // replaces and frees the old one
  EXPECT_EQ(node.GetArgument(3)->Text, "4");
  // Taking an argument hands its ownership to the caller and leaves a null entry behind. The list
  // is not shortened, so other arguments keep their positions.
  auto taken = node.TakeArgument(3);
  EXPECT_EQ(taken->Text, "4");
  EXPECT_EQ(node.GetArgument(3), nullptr);
  EXPECT_EQ(node.ArgumentCount(), 4);
  node.SetArgumentCount(1);
  EXPECT_EQ(node.ArgumentCount(), 1);
}

// A custom function reads a value through its type, subtype, size and bytes.
TEST(ExpToken, ValueViewOfLongAndShortValues) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t subtype;
    std::int32_t dataSize;
    bool slot;
    std::int32_t slotLength;
  };
  // For type 1 the size counts the terminator, so 513 bytes are 512 characters and are presented
  // directly, while 514 bytes are presented through a slot. Type 3 uses a slot at every size. A
  // slot length leaves out the terminator of a text, so a memo of 101 bytes gives 100, but an
  // empty memo gives 0 and not -1.
  const Case cases[] = {
      {"600 characters", 1, 0, 601, true, 600},
      {"513 characters", 1, 0, 514, true, 513},
      {"512 characters", 1, 0, 513, false, 0},
      {"memo", 3, 22, 101, true, 100},
      // Binary and graphic BLOBs keep their last byte.
      {"binary BLOB", 3, 0, 100, true, 100},
      {"graphic BLOB", 3, 26, 3000, true, 3000},
      {"empty binary BLOB", 3, 0, 0, true, 0},
      {"empty memo", 3, 22, 0, true, 0},
      {"integer", 6, 0, 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TExpToken node(nkConstantValue, 0, "v");
    node.SetSize(c.dataSize);
    for (int i = 0; i < c.dataSize; ++i) node.Value()[i] = static_cast<std::uint8_t>('a' + i % 26);
    // Texts, meaning type 1 or subtype 22, end in a 0 byte, whereas other BLOBs keep their last
    // letter. The size test prevents a write at index -1 for the empty memo.
    if (c.type == 1 || c.subtype == 22) {
      if (c.dataSize > 0) node.Value()[c.dataSize - 1] = 0;
    }
    // Type and subtype are set directly because the value setters would also replace the bytes and
    // reset the subtype to 0.
    node.DataType = c.type;
    node.SubType = c.subtype;
    // The area is one byte longer than the size the node reports, and filled with 0xEE, so that a
    // write beyond that size changes the last byte.
    std::vector<std::uint8_t> area(static_cast<std::size_t>(node.GetValueSize()) + 1, 0xEE);
    node.GetValue(area.data());
    EXPECT_EQ(area.back(), 0xEE) << "wrote past the size it presents";
    if (c.slot) {
      EXPECT_EQ(node.GetValueType(), kValueSlotType);
      EXPECT_EQ(node.GetValueSubtype(), kValueSlotSubtype);
      EXPECT_EQ(node.GetValueSize(), 16);
      // The slot holds a pointer into the node's storage and no copy of the value, so it may be
      // used only while the node is alive.
      TCustomValueSlot slot = ReadValueSlot(area.data());
      EXPECT_EQ(slot.Length, c.slotLength);
      EXPECT_EQ(slot.Reserved, 0u);
      // The slot points at the node's value as it reads (an empty value may
      // have no buffer of its own).
      EXPECT_EQ(slot.Data, static_cast<const TExpToken&>(node).Value());
      // The area was filled with 0xEE beforehand, so zeros here prove that GetValue wrote these
      // four bytes and did not skip them.
      EXPECT_EQ(area[4] | area[5] | area[6] | area[7], 0);
    } else {
      EXPECT_EQ(node.GetValueType(), c.type);
      EXPECT_EQ(node.GetValueSubtype(), c.subtype);
      EXPECT_EQ(node.GetValueSize(), c.dataSize);
      EXPECT_EQ(std::memcmp(area.data(), node.Value(), static_cast<std::size_t>(c.dataSize)), 0);
    }
  }
}

// Meets the same limit through the StringConstant helper: 512 characters and a terminator make 513
// bytes and stay a plain string, while 600 characters are presented as a memo slot of 16 bytes.
TEST(ExpToken, ValueViewOfStringConstants) {
  auto long600 = StringConstant(std::string(600, 'a'));
  EXPECT_EQ(long600->GetValueType(), 3);
  EXPECT_EQ(long600->GetValueSubtype(), 22);
  EXPECT_EQ(long600->GetValueSize(), 16);
  auto exact512 = StringConstant(std::string(512, 'a'));
  EXPECT_EQ(exact512->GetValueType(), 1);
  EXPECT_EQ(exact512->GetValueSize(), 513);
}

TEST(ExpTokenTree, CopyIsDeepWithFreshParentLinks) {
  auto tree = Binary(ocAnd, "AND", Binary(ocEqual, "=", Column("A", "T"), IntConstant(1)),
                     Function(fcCoalesce, "COALESCE", Column("B"), IntConstant(2)));
  tree->GetArgument(0);  // none on a binary node
  // Parent links are set by hand, and the one on the constant 1 is left null on purpose. The copy
  // has to repeat that pattern: a link that exists must point to the new parent, and a missing one
  // must stay missing.
  tree->Left()->Parent = tree.get();
  tree->Right()->Parent = tree.get();
  tree->Left()->Left()->Parent = tree->Left();
  // The function has arguments 0 and 1, so setting index 3 leaves entry 2 null; the copy must keep
  // that gap to keep the positions.
  tree->Right()->SetArgument(3, IntConstant(5));  // nil entries in between
  tree->Right()->GetArgument(3)->Parent = tree->Right();
  auto copy = CopyExpression(tree.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
  EXPECT_EQ(copy->Parent, nullptr);
  EXPECT_EQ(copy->Left()->Parent, copy.get());
  EXPECT_EQ(copy->Right()->Parent, copy.get());
  EXPECT_EQ(copy->Left()->Left()->Parent, copy->Left());
  EXPECT_EQ(copy->Left()->Right()->Parent, nullptr);  // the source had none
  EXPECT_EQ(copy->Right()->GetArgument(2), nullptr);
  EXPECT_EQ(copy->Right()->GetArgument(3)->Parent, copy->Right());
  EXPECT_NE(copy->Left(), tree->Left());
  EXPECT_EQ(CheckExpressionTree(copy.get()), "");
  // The copy stands alone: freeing the source leaves it intact.
  FreeExpression(tree);
  // FreeExpression takes the pointer by reference and clears it, so the caller is not left with a
  // dangling one.
  EXPECT_EQ(tree, nullptr);
  // Read after the source is gone, so a node shared between both trees would be a use after free
  // here.
  EXPECT_EQ(copy->Left()->Left()->ColumnName, "A");
  EXPECT_EQ(CopyExpression(nullptr), nullptr);
}

TEST(ExpTokenTree, FreeWithNilArgumentsAndEmptyReference) {
  auto tree = Function(fcCoalesce, "COALESCE");
  // Entries 0 and 1 are null, and freeing has to step over them to reach the constant at index 2.
  tree->SetArgument(2, IntConstant(1));
  FreeExpression(tree);
  EXPECT_EQ(tree, nullptr);
  FreeExpression(tree);  // nothing to do
}

TEST(ExpTokenTree, SameExpressionCases) {
  auto base = [] {
    return Binary(ocEqual, "=", Column("Name", "T"), StringConstant("x"));
  };
  struct Case {
    const char* name;
    void (*change)(TExpToken& root);
    bool same;
  };
  // Equality is about meaning: names ignore case, operators are compared by code and not by text,
  // and positions do not matter. The value bytes count for a constant but not for a column, whose
  // value is just what it last held. An argument list that is longer by one null entry is already
  // different.
  const Case cases[] = {
      {"identical", [](TExpToken&) {}, true},
      {"name case differs", [](TExpToken& r) { r.Left()->ColumnName = "NAME"; }, true},
      {"qualifier case differs", [](TExpToken& r) { r.Left()->TableQualifier = "t"; }, true},
      {"text differs", [](TExpToken& r) { r.Text = "=="; }, true},
      {"position differs", [](TExpToken& r) { r.Line = 9; }, true},
      {"column value ignored", [](TExpToken& r) { r.Left()->Value()[0] = 1; }, true},
      {"constant byte", [](TExpToken& r) { r.Right()->Value()[0] = 'y'; }, false},
      {"constant null", [](TExpToken& r) { r.Right()->IsNull = true; }, false},
      {"code", [](TExpToken& r) { r.Code = ocNotEqual; }, false},
      {"qualifier", [](TExpToken& r) { r.Left()->TableQualifier = ""; }, false},
      {"compare length", [](TExpToken& r) { r.CompareLength = 2; }, false},
      {"case flag", [](TExpToken& r) { r.CaseInsensitive = true; }, false},
      {"reserved flag", [](TExpToken& r) { r.ReservedFlag = 1; }, false},
      {"scale", [](TExpToken& r) { r.Right()->Scale = 1; }, false},
      {"subtype", [](TExpToken& r) { r.Right()->SubType = 31; }, false},
      {"size", [](TExpToken& r) { r.Right()->SetSize(9); }, false},
      {"argument added", [](TExpToken& r) { r.AddArgument(IntConstant(1)); }, false},
      {"nil argument added", [](TExpToken& r) { r.SetArgumentCount(1); }, false},
      {"right removed", [](TExpToken& r) { (void)r.TakeRight(); }, false},
  };
  for (const auto& c : cases) {
    auto a = base();
    // Both trees are built anew for each row, so that one change cannot leak into the next.
    auto b = base();
    c.change(*b);
    EXPECT_EQ(SameExpression(a.get(), b.get()), c.same) << c.name;
    // Comparing in both directions matters where one tree has more than the other. With an
    // argument added to b, a walk guided by a alone would miss it.
    EXPECT_EQ(SameExpression(b.get(), a.get()), c.same) << c.name;
  }
  auto a = base();
  EXPECT_TRUE(SameExpression(nullptr, nullptr));
  EXPECT_FALSE(SameExpression(a.get(), nullptr));
  EXPECT_FALSE(SameExpression(nullptr, a.get()));
  // Nil arguments in the same places are equal.
  auto f = Function(fcCoalesce, "COALESCE");
  auto g = Function(fcCoalesce, "COALESCE");
  f->SetArgument(1, IntConstant(1));
  g->SetArgument(1, IntConstant(1));
  EXPECT_TRUE(SameExpression(f.get(), g.get()));
}

TEST(ExpTokenTree, FindFirstFieldReferenceGoesLeftToRight) {
  auto tree = Binary(ocAnd, "AND", Unary(ocNot, "NOT", IntConstant(1)),
                     Predicate(pcBetween, "BETWEEN", IntConstant(2), Column("B"), Column("C")));
  // Neither the constant under NOT nor the first operand of BETWEEN is a column, so the search
  // passes both and stops at B before it reaches C.
  EXPECT_EQ(FindFirstFieldReference(tree.get())->ColumnName, "B");
  auto noColumn = Binary(ocAdd, "+", IntConstant(1), IntConstant(2));
  EXPECT_EQ(FindFirstFieldReference(noColumn.get()), nullptr);
  EXPECT_EQ(FindFirstFieldReference(static_cast<TExpToken*>(nullptr)), nullptr);
  auto unary = Unary(ocNegate, "-A", Column("A"));
  // Compared as pointers: the result is the node inside the tree, not a copy.
  EXPECT_EQ(FindFirstFieldReference(unary.get()), unary->Left());
  auto function = Function(fcUpper, "UPPER");
  function->SetArgument(1, Column("Z"));  // nil first argument is skipped
  EXPECT_EQ(FindFirstFieldReference(function.get())->ColumnName, "Z");
}

TEST(ExpTokenTree, LastPositionedNodeTakesTheLaterSide) {
  // Takes ownership of a node, sets its position and hands it back, so that it can be used inline
  // while a tree is being built.
  auto at = [](TExpTokenPtr node, int line, int column) {
    node->Line = line;
    node->Column = column;
    return node;
  };
  auto tree = Binary(ocOr, "OR", at(Column("A"), 1, 1),
                     Binary(ocEqual, "=", at(Column("B"), 1, 9), at(IntConstant(2), 1, 13)));
  EXPECT_EQ(LastPositionedNode(tree.get())->Text, "2");
  // The line is compared before the column: 2:1 is later than 1:40, so the left operand wins here.
  auto earlierRight = Binary(ocEqual, "=", at(Column("B"), 2, 1), at(IntConstant(2), 1, 40));
  EXPECT_EQ(LastPositionedNode(earlierRight.get())->Text, "B");
  // Both operands stand at 1:5, and on equal positions the right one is taken.
  auto tie = Binary(ocEqual, "=", at(Column("B"), 1, 5), at(IntConstant(3), 1, 5));
  EXPECT_EQ(LastPositionedNode(tie.get())->Text, "3");
  auto unary = Unary(ocNot, "NOT", at(Column("C"), 4, 4));
  EXPECT_EQ(LastPositionedNode(unary.get())->Text, "C");
  auto function = Function(fcUpper, "UPPER", at(Column("D"), 9, 9));
  // Arguments are not searched: the function node itself is the answer, even though its argument
  // stands at 9:9.
  EXPECT_EQ(LastPositionedNode(function.get()), function.get());
  EXPECT_EQ(LastPositionedNode(nullptr), nullptr);
}

// Names match without regard to case but only as a whole, which is why "SUMS" gives 0 although it
// starts with SUM. The result 0 means that the name is no aggregate.
TEST(ExpTokenTree, AggregateCodes) {
  const std::pair<const char*, TExpCode> cases[] = {
      {"SUM", 21}, {"runsum", 22}, {"Count", 23}, {"MIN", 24}, {"max", 25},
      {"AVG", 26}, {"StdDev", 27}, {"SUMS", 0},   {"", 0},     {"UPPER", 0}};
  for (const auto& [name, code] : cases) EXPECT_EQ(AggregateCode(name), code) << name;
}

// Trees far deeper than any walk could recurse through: every tool works
// with heap stacks, so none of them overflows.
TEST(ExpTokenTree, VeryDeepTreesAreWalkedWithoutRecursion) {
  constexpr int kDepth = 50000;
  TExpTokenPtr tree = IntConstant(0);
  // Each pass puts the tree so far under the left side of a new node. One starting constant and
  // 49999 passes make exactly kDepth levels, and the top node has 49999 on its right.
  for (int i = 1; i < kDepth; ++i) tree = Binary(ocAdd, "+", std::move(tree), IntConstant(i));
  EXPECT_EQ(ExpressionDepth(tree.get()), kDepth);
  auto copy = CopyExpression(tree.get());
  EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
  EXPECT_EQ(FindFirstFieldReference(tree.get()), nullptr);
  // No positions are set in this test, so the comparison ties and the right operand of the top
  // node is the answer.
  EXPECT_EQ(LastPositionedNode(tree.get())->Text, std::to_string(kDepth - 1));
  EXPECT_EQ(ExpressionToSql(tree.get()).size(), ExpressionToSql(copy.get()).size());
  EXPECT_NE(CheckExpressionTree(tree.get()), "");  // deeper than the limit
  // The source tree is left to its smart pointer at the end of the scope, so that way of
  // destroying a tree has to manage 50000 levels without recursion too.
  FreeExpression(copy);
}

// ---------------------------------------------------------------------------
// SQL text

TEST(ExpressionSql, RendersEachShape) {
  struct Case {
    const char* name;
    TExpTokenPtr tree;
    const char* sql;
  };
  // Rows are added one by one because each owns its tree, and the elements of an initializer list
  // could only be copied from.
  std::vector<Case> cases;
  cases.push_back({"between",
                   Predicate(pcBetween, "BETWEEN", Column("A"), IntConstant(1), IntConstant(5)),
                   "A BETWEEN 1 AND 5"});
  // List items are separated by a comma with a blank on both sides, unlike function arguments,
  // which get a bare comma.
  cases.push_back(
      {"in list", Predicate(pcIn, "IN", Column("A"), IntConstant(1), IntConstant(2)),
       "A IN (1 , 2)"});
  cases.push_back({"not in list", Predicate(pcNotIn, "NOT IN", Column("A"), IntConstant(7)),
                   "A NOT IN (7)"});
  cases.push_back({"negated constant", Unary(ocNegate, "-5", IntConstant(5)), "-5"});
  cases.push_back({"not", Unary(ocNot, "NOT", Column("Flag")), "NOT Flag"});
  cases.push_back({"binary",
                   Binary(ocOr, "OR", Binary(ocEqual, "=", Column("A"), IntConstant(1)),
                          Binary(ocLess, "<", Column("B"), IntConstant(2))),
                   "A = 1 OR B < 2"});
  // The third operand is the escape character. It follows the pattern after a single blank, with
  // no keyword in between.
  cases.push_back({"like with escape",
                   Predicate(pcLike, "LIKE", Column("A"), StringConstant("a\\%"),
                             StringConstant("\\")),
                   "A LIKE 'a\\%' '\\'"});
  // The three trims share the text TRIM, so the word LEADING, TRAILING or BOTH has to come from
  // the node's code. The first argument is the character to trim.
  cases.push_back({"ltrim", Function(fcLTrim, "TRIM", StringConstant(" "), Column("A")),
                   "TRIM(LEADING ' ',A)"});
  cases.push_back({"rtrim", Function(fcRTrim, "TRIM", StringConstant("x"), Column("A")),
                   "TRIM(TRAILING 'x',A)"});
  cases.push_back({"alltrim", Function(fcAllTrim, "TRIM", StringConstant(" "), Column("A")),
                   "TRIM(BOTH ' ',A)"});
  // The date part is not an argument either: MONTH is derived from the code, and the column is the
  // sole child.
  cases.push_back({"extract", Function(fcExtractMonth, "EXTRACT", Column("D")),
                   "EXTRACT(MONTH,D)"});
  cases.push_back({"extract msecond", Function(fcExtractMSecond, "EXTRACT", Column("D")),
                   "EXTRACT(MSECOND,D)"});
  cases.push_back({"function", Function(fcSubstring, "SUBSTRING", Column("A"), IntConstant(1),
                                        IntConstant(3)),
                   "SUBSTRING(A,1,3)"});
  cases.push_back({"no arguments", Function(fcPi, "PI"), "PI()"});
  cases.push_back({"column", Column("Name", "T"), "T.Name"});
  cases.push_back({"nil", nullptr, ""});
  for (const auto& c : cases) EXPECT_EQ(ExpressionToSql(c.tree.get()), c.sql) << c.name;
}

TEST(ExpressionSql, CastNamesTheNodeType) {
  // The target type comes from the DataType and size of the cast node itself, and its one argument
  // is the value. Only the frame around the type name is pinned: the start, the closing
  // parenthesis, and the fact that something stands between them.
  auto cast = Function(fcCast, "CAST", Column("A"));
  cast->DataType = 1;
  cast->SetSize(21);
  std::string sql = ExpressionToSql(cast.get());
  EXPECT_EQ(sql.rfind("CAST(A,", 0), 0u) << sql;
  EXPECT_EQ(sql.back(), ')');
  EXPECT_GT(sql.size(), std::string("CAST(A,)").size());
}

}  // namespace
}  // namespace korvel
