// The levels of the expression grammar, from OR down to the primaries, and
// column references.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "expressions/constant_list.h"
#include "expressions/expression_parser.h"
#include "expressions/grammar_internal.h"
#include "foundation/native_value.h"
#include "foundation/number_text.h"
#include "storage/engine/data_engine.h"

namespace korvel {

namespace {

// Clears the star bit and keeps the other flags. The levels below hand it to every operand but the
// leftmost, so "*" can only be read where an expression starts.
constexpr std::uint8_t kNoStar = static_cast<std::uint8_t>(~pfStar);

// Counts one level of nesting for as long as a primary is being read.
class TNesting {
 public:
  // Holds a reference to the parser's own counter, so the destructor lowers it on every way out of
  // the primary, exceptions included.
  explicit TNesting(int& nesting) : nesting_(nesting) { ++nesting_; }
  ~TNesting() { --nesting_; }
  // A copy would lower the counter without ever having raised it.
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

 private:
  int& nesting_;
};

bool EndsWithIgnoringCase(std::string_view text, std::string_view tail) {
  // An empty tail counts as no match, so a caller that strips the tail leaves the name alone when
  // there is none.
  if (tail.empty() || tail.size() > text.size()) return false;
  const auto start = text.size() - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char a = text[start + i];
    char b = tail[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

TExpTokenPtr TExpressionParser::CreateToken() {
  // Checked before the node is allocated, so the limit bounds memory as well as the count.
  // ParseInList lowers the counter again for items it packs.
  if (parsedNodes_ >= kMaxParsedNodes) {
    Raise("Maximum number of expression terms (" + std::to_string(kMaxParsedNodes) + ") exceeded",
          false);
  }
  ++parsedNodes_;
  auto node = std::make_unique<TExpToken>();
  // Text and position come from the last MarkToken, not from the current token, so the caller must
  // have marked the right one. MakeNode does that itself and must therefore be called before
  // NextToken moves past the operator or literal.
  node->Text = GetMarkedText();
  node->Line = markedLine_;
  node->Column = MarkedColumn();
  node->Query = currentQuery_;
  return node;
}

TExpTokenPtr TExpressionParser::MakeNode(std::uint8_t kind, std::uint8_t code,
                                         std::uint8_t dataType) {
  MarkToken();
  auto node = CreateToken();
  node->Kind = kind;
  node->Code = code;
  node->DataType = dataType;
  return node;
}

void TExpressionParser::CheckDepth(int depth) const {
  if (depth > kMaxExpressionDepth) RaiseInvalidExpression();
}

void TExpressionParser::CheckOperand(const TExpToken* node) const {
  // A star may stand alone but never be an operand. The qualified form "t.*" is caught too,
  // because it also has "*" as its column name.
  if (node != nullptr && node->Kind == nkColumnName && node->ColumnName == "*") {
    RaiseInvalidExpression(true);
  }
}

void TExpressionParser::AddArgument(TExpToken& node, TExpTokenPtr argument, int& depth) const {
  // lastDepth_ is the depth of the argument just parsed, and depth that of the node being built.
  // An argument of depth 2 makes the node at least 3 deep; a shallower one never lowers it.
  depth = std::max(depth, lastDepth_ + 1);
  CheckDepth(depth);
  node.AddArgument(std::move(argument));
}

// ---------------------------------------------------------------------------
// Boolean levels

TExpTokenPtr TExpressionParser::ParseOrExpression(std::uint8_t flags) {
  // Each level reads its operands through the next tighter one, which gives the precedence: a OR b
  // AND c becomes OR(a, AND(b, c)).
  return ParseBooleanChain("OR", ocOr, &TExpressionParser::ParseAndExpression, flags);
}

TExpTokenPtr TExpressionParser::ParseAndExpression(std::uint8_t flags) {
  return ParseBooleanChain("AND", ocAnd, &TExpressionParser::ParseNotExpression, flags);
}

// `operand keyword operand keyword ...`, grouped from the left, with the
// depth of the chain checked as it grows.
TExpTokenPtr TExpressionParser::ParseBooleanChain(const char* keyword, TExpCode code,
                                                  TLevelParser parseOperand,
                                                  std::uint8_t flags) {
  auto left = (this->*parseOperand)(flags);
  int depth = lastDepth_;
  while (IsKeyword(keyword)) {
    CheckOperand(left.get());
    // The new operator adds at least one level, so a chain at its limit stops here, before another
    // operand is parsed.
    CheckDepth(depth + 1);
    auto node = MakeNode(nkBinaryOperator, code, dtBoolean);
    NextToken();
    auto right = (this->*parseOperand)(flags & kNoStar);
    // In a AND b AND c with plain columns, the first node has depth max(1, 1) + 1 = 2 and the
    // second max(2, 1) + 1 = 3, as the left side grows with each operator.
    depth = std::max(depth, lastDepth_) + 1;
    CheckDepth(depth);
    node->SetLeft(std::move(left));
    node->SetRight(std::move(right));
    left = std::move(node);
  }
  // The last operand left its own depth here, so the depth of the whole chain has to be put back
  // for the caller.
  lastDepth_ = depth;
  return left;
}

TExpTokenPtr TExpressionParser::ParseNotExpression(std::uint8_t flags) {
  // NOT takes a whole predicate as its operand, so NOT a = b negates the comparison and not a.
  if (!IsKeyword("NOT")) return ParsePredicate(flags);
  auto node = MakeNode(nkUnaryOperator, ocNot, dtBoolean);
  NextToken();
  // Only one NOT: a second one is read as a name by the levels below.
  node->SetLeft(ParsePredicate(flags & kNoStar));
  ++lastDepth_;
  CheckDepth(lastDepth_);
  return node;
}

// ---------------------------------------------------------------------------
// Predicates: one comparison or predicate over the additive level

void TExpressionParser::ParseLikeRest(TExpToken& node, std::uint8_t flags, int& depth) {
  AddArgument(node, ParseAdditive(flags & kNoStar), depth);
  // The escape is read as a primary, so an operator after it is not drawn into it. The node ends
  // with two or three arguments, the range the operator table allows for LIKE.
  if (AcceptKeyword("ESCAPE")) AddArgument(node, ParsePrimary(flags & kNoStar), depth);
}

void TExpressionParser::ParseBetweenRest(TExpToken& node, std::uint8_t flags, int& depth) {
  // The bounds are read at the additive level, which does not know AND. A boolean level would take
  // the AND between the bounds as its own operator.
  AddArgument(node, ParseAdditive(flags & kNoStar), depth);
  ExpectKeyword("AND");
  NextToken();
  AddArgument(node, ParseAdditive(flags & kNoStar), depth);
}

void TExpressionParser::ParseInList(TExpToken& node, std::uint8_t flags, int& depth) {
  ConsumeToken('(');
  if (IsKeyword("SELECT")) {
    // The nested block is created from the current one, so a subquery needs an enclosing block as
    // well as the flag.
    if ((flags & pfSubQueries) == 0 || currentQuery_ == nullptr) RaiseInvalidExpression();
    // The node arrives as pcIn or pcNotIn; the select forms have their own codes because they take
    // exactly two arguments.
    node.Code = node.Code == pcNotIn ? pcNotInSelect : pcInSelect;
    ParseSubQuery(node, depth);
  } else {
    // Literals go into one packed list while every item is one (a long list
    // of values then costs its bytes, not a node each); the first item that
    // is no literal turns the list back into nodes. A list of bare "?"
    // markers packs the same way, as parameter slots the statement binds.
    auto list = std::make_shared<TConstantList>();
    if (BareParameterItem(flags)) {
      // False means that the markers were the entire list. The last one was bare and no comma
      // followed, so the closing parenthesis is next.
      if (!ParseParameterList(node, depth)) {
        ConsumeToken(')');
        return;
      }
      // The markers became nodes; the current token starts the next item.
      list.reset();
    }
    do {
      // ParseAdditive moves past the item, so its first token is noted beforehand. That token
      // alone does not decide: 1 + 2 also starts with an integer, so the finished item is tested
      // as well.
      const std::uint8_t first = tokenKind_;
      const int nodesBefore = parsedNodes_;
      TExpTokenPtr item = ParseAdditive(flags & kNoStar);
      const bool literal =
          first == tkInteger || first == tkFloat || first == tkString || first == tkCharConst;
      const bool signedNumber = (first == '-' || first == '+') && IsSignedNumber(*item);
      if (list && ((literal && PackableListItem(*item)) || signedNumber)) {
        // A packed item counts towards the depth as if it were a node, so the limit acts the same
        // on packed and unpacked lists, and the unpacking below need not count depth again.
        depth = std::max(depth, lastDepth_ + 1);
        CheckDepth(depth);
        list->Add(signedNumber ? *SignedNumberValue(*item) : *item);
        // A packed item is no node of the tree.
        parsedNodes_ = nodesBefore;
        // In a do-while loop, continue goes to the condition, so the comma after a packed item is
        // still consumed.
        continue;
      }
      if (list) {
        // The packed literals are added before the current item to keep the written order: for (1,
        // 2, a) the node gets 1, 2 and then a. CreateToken counts each of them as a term again,
        // since packing had taken them off the count.
        for (std::size_t i = 0; i < list->Count(); ++i) {
          TExpTokenPtr packed = CreateToken();
          list->Load(i, *packed);
          node.AddArgument(std::move(packed));
        }
        // With the list gone, later literals become nodes too, so a node never gets both a packed
        // list and single items from here.
        list.reset();
      }
      AddArgument(node, std::move(item), depth);
    } while (AcceptToken(','));
    // A surviving list has at least one item, because for empty parentheses ParseAdditive raises
    // an error at the closing one.
    if (list) {
      list->Trim();
      node.List = std::move(list);
    }
  }
  ConsumeToken(')');
}

bool TExpressionParser::BareParameterItem(std::uint8_t flags) const {
  // A minimum of 0 turns packing of parameters off.
  if (tokenKind_ != '?' || (flags & pfParameters) == 0 || currentQuery_ == nullptr ||
      currentQuery_->MinPackedParameters() == 0) {
    return false;
  }
  // Only a marker that is the whole item: the next token ends it.
  std::size_t next = scan_;
  // Looks ahead in the text without consuming a token. Bytes 1 to 32 count as blanks; byte 0 does
  // not, so the loop stops there. In "? + 1" the scan meets "+", and the marker is left to the
  // normal expression levels.
  while (static_cast<unsigned char>(At(next)) >= 1 && static_cast<unsigned char>(At(next)) <= 32) {
    ++next;
  }
  return At(next) == ',' || At(next) == ')';
}

// Reads bare markers for as long as they last and returns true if another item follows. In that
// case the comma is already consumed and the current token starts that item, as the loop in
// ParseInList expects.
bool TExpressionParser::ParseParameterList(TExpToken& node, int& depth) {
  TConstantList list;
  TExpToken marker;
  // One marker object is reused for the whole run; only its text and position change between
  // items.
  marker.Kind = nkConstantValue;
  marker.IsNull = true;
  bool more = false;
  for (;;) {
    MarkToken();
    marker.Text = GetMarkedText();
    marker.Line = markedLine_;
    marker.Column = MarkedColumn();
    list.Add(marker);
    NextToken();
    if (!AcceptToken(',')) break;
    if (!BareParameterItem(pfParameters)) {
      more = true;
      break;
    }
  }
  // Markers are leaves of depth 1, so the node above them is at least 2 deep, whether they end up
  // packed or as nodes.
  depth = std::max(depth, 2);
  CheckDepth(depth);
  // With a minimum of 3, (?, ?) falls through and becomes two nodes, while (?, ?, ?) is packed. A
  // run followed by some other item is never packed, however long it is.
  if (!more && list.Count() >= currentQuery_->MinPackedParameters()) {
    list.Trim();
    list.MarkParameters();
    node.List = std::make_shared<const TConstantList>(std::move(list));
    currentQuery_->AddParameterList(node);
    return false;
  }
  // Too short to pack, or items follow that are no bare markers: each
  // marker becomes the node it would have been, in the order written (the
  // items after them are not read yet).
  for (std::size_t i = 0; i < list.Count(); ++i) {
    TExpTokenPtr item = CreateToken();
    list.Load(i, *item);
    currentQuery_->AddParameter(*item);
    node.AddArgument(std::move(item));
  }
  return more;
}

void TExpressionParser::ParseSubQuery(TExpToken& node, int& depth) {
  // The holder: a column node without a name that carries the nested block.
  auto holder = MakeNode(nkColumnName, 0, 0);
  TParserQueryBlock* const enclosing = currentQuery_;
  TParserQueryBlock& nested = enclosing->CreateSubQuery(Owner());
  // MakeNode tied the holder to the enclosing block; from here on it points to the nested one.
  holder->Query = &nested;
  {
    // The enclosing block is current again however the nested parse ends.
    struct TRestore {
      TParserQueryBlock*& current;
      TParserQueryBlock* saved;
      ~TRestore() { current = saved; }
    } restore{currentQuery_, enclosing};
    currentQuery_ = &nested;
    // The nested statement is read by this same parser from the same text, so afterwards the
    // current token must be the closing parenthesis that ParseInList consumes.
    nested.ParseStatement(*this, enclosing);
  }
  holder->Text = nested.StatementText();
  // The nested parse leaves its own depth behind. The holder counts as a leaf, so the depth of the
  // inner statement is not added to the outer expression.
  lastDepth_ = 1;
  AddArgument(node, std::move(holder), depth);
}

TExpTokenPtr TExpressionParser::ParsePredicate(std::uint8_t flags) {
  auto left = ParseAdditive(flags);
  int depth = lastDepth_;
  // Kept because NextToken overwrites the token kind before the operator is fully known.
  const std::uint8_t kind = tokenKind_;
  TExpTokenPtr node;

  if (kind == '=' || kind == '<' || kind == '>') {
    CheckOperand(left.get());
    CheckDepth(depth + 1);
    node = MakeNode(nkBinaryOperator, ocEqual, dtBoolean);
    NextToken();
    // Two-character operators arrive as two tokens, so the second is examined after the first is
    // consumed. Both "<>" and "><" become ocNotEqual, and a lone "=" keeps the code given to
    // MakeNode.
    if (kind == '<') {
      node->Code = ocLess;
      if (tokenKind_ == '>' || tokenKind_ == '=') {
        node->Code = tokenKind_ == '>' ? ocNotEqual : ocLessOrEqual;
        // Taken again while the second character is current, so that the node's text covers the
        // whole operator.
        node->Text = GetMarkedText();
        NextToken();
      }
    } else if (kind == '>') {
      node->Code = ocGreater;
      if (tokenKind_ == '<' || tokenKind_ == '=') {
        node->Code = tokenKind_ == '<' ? ocNotEqual : ocGreaterOrEqual;
        node->Text = GetMarkedText();
        NextToken();
      }
    }
    auto right = ParseAdditive(flags & kNoStar);
    depth = std::max(depth, lastDepth_) + 1;
    CheckDepth(depth);
    node->SetLeft(std::move(left));
    node->SetRight(std::move(right));
    lastDepth_ = depth;
    return node;
  }

  const bool isNot = IsKeyword("NOT");
  const bool isLike = IsKeyword("LIKE");
  const bool isBetween = IsKeyword("BETWEEN");
  const bool isIn = IsKeyword("IN");
  const bool isIs = IsKeyword("IS");
  if (!(isNot || isLike || isBetween || isIn || isIs)) {
    lastDepth_ = depth;
    return left;
  }
  // Applies only to the keyword predicates; the comparisons above have returned by now and work
  // without this flag.
  if ((flags & pfPredicates) == 0) RaiseInvalidExpression();
  CheckOperand(left.get());
  CheckDepth(depth + 1);

  if (isIs) {
    node = MakeNode(nkBinaryOperator, ocEqual, dtBoolean);
    NextToken();
    if (IsKeyword("NOT")) {
      // There is no separate code for the null test: x IS NULL is an equality with a NULL constant
      // on the right, and x IS NOT NULL an inequality.
      node->Code = ocNotEqual;
      NextToken();
      ExpectKeyword("NULL");
    } else if (!IsKeyword("NULL")) {
      RaiseExpected("NULL or NOT");
    }
    node->Text = GetMarkedText();
    // The right operand stands for NULL: a constant without text.
    auto null = std::make_unique<TExpToken>();
    null->Kind = nkConstantValue;
    null->IsNull = true;
    null->Line = line_;
    null->Column = TokenColumn();
    null->Query = currentQuery_;
    NextToken();
    node->SetLeft(std::move(left));
    node->SetRight(std::move(null));
    // The NULL constant is a leaf of depth 1, so a plain column with IS NULL gives max(1, 1) + 1 =
    // 2.
    lastDepth_ = std::max(depth, 1) + 1;
    return node;
  }

  node = MakeNode(nkExtendedOperator, 0, dtBoolean);
  node->AddArgument(std::move(left));
  // The tested value sits one level below the new node. Later arguments can only raise this: for x
  // LIKE a + b it starts at 2, and the pattern of depth 2 makes it 3.
  depth += 1;
  // This NOT follows the tested value, as in x NOT IN (...). One in front of the value was already
  // taken by ParseNotExpression.
  if (isNot) {
    NextToken();
    if (IsKeyword("BETWEEN")) {
      node->Code = pcNotBetween;
    } else if (IsKeyword("LIKE")) {
      node->Code = pcNotLike;
    } else if (IsKeyword("IN")) {
      node->Code = pcNotIn;
    } else {
      RaiseExpected("expression");
    }
    node->Text = GetMarkedText();
  } else {
    node->Code = isLike ? pcLike : (isBetween ? pcBetween : pcIn);
  }
  NextToken();
  switch (node->Code) {
    case pcLike:
    case pcNotLike:
      ParseLikeRest(*node, flags, depth);
      break;
    case pcBetween:
    case pcNotBetween:
      ParseBetweenRest(*node, flags, depth);
      break;
    // Only pcIn and pcNotIn are left here.
    default:
      ParseInList(*node, flags, depth);
      break;
  }
  lastDepth_ = depth;
  return node;
}

// ---------------------------------------------------------------------------
// Arithmetic levels

TExpTokenPtr TExpressionParser::ParseAdditive(std::uint8_t flags) {
  auto left = ParseMultiplicative(flags);
  int depth = lastDepth_;
  while (tokenKind_ == '+' || tokenKind_ == '-' || tokenKind_ == '|') {
    CheckOperand(left.get());
    CheckDepth(depth + 1);
    // Concatenation with "||" shares ocAdd with "+". The type is simply that of the left operand
    // at this point.
    auto node = MakeNode(nkBinaryOperator, tokenKind_ == '-' ? ocSubtract : ocAdd,
                         left->DataType);
    if (tokenKind_ == '|') {
      // Each "|" is a token of its own, so the second must follow or the expression is refused.
      NextToken();
      if (tokenKind_ != '|') RaiseMissing("|");
      node->Text = GetMarkedText();
    }
    NextToken();
    auto right = ParseMultiplicative(flags & kNoStar);
    depth = std::max(depth, lastDepth_) + 1;
    CheckDepth(depth);
    node->SetLeft(std::move(left));
    node->SetRight(std::move(right));
    left = std::move(node);
  }
  lastDepth_ = depth;
  return left;
}

TExpTokenPtr TExpressionParser::ParseMultiplicative(std::uint8_t flags) {
  auto left = ParseUnary(flags);
  int depth = lastDepth_;
  for (;;) {
    std::uint8_t code = 0;
    // Position decides the meaning of "*": after an operand it multiplies, while at the start of
    // an operand ParsePrimary reads it as a star.
    if (tokenKind_ == '*') {
      code = ocMultiply;
    } else if (tokenKind_ == '/') {
      code = ocDivide;
    } else if (IsKeyword("MOD")) {
      code = ocModulo;
    } else {
      break;
    }
    CheckOperand(left.get());
    CheckDepth(depth + 1);
    auto node = MakeNode(nkBinaryOperator, code, left->DataType);
    NextToken();
    auto right = ParseUnary(flags & kNoStar);
    depth = std::max(depth, lastDepth_) + 1;
    CheckDepth(depth);
    node->SetLeft(std::move(left));
    node->SetRight(std::move(right));
    left = std::move(node);
  }
  lastDepth_ = depth;
  return left;
}

TExpTokenPtr TExpressionParser::ParseUnary(std::uint8_t flags) {
  // One sign at most: after it a primary is expected, so a second sign raises an error. The sign
  // binds tighter than the operators above, so -a * b is (-a) * b.
  if (tokenKind_ != '+' && tokenKind_ != '-') return ParsePrimary(flags);
  auto node = MakeNode(nkUnaryOperator, tokenKind_ == '-' ? ocNegate : ocUnaryPlus, 0);
  NextToken();
  auto operand = ParsePrimary(flags & kNoStar);
  node->DataType = operand->DataType;
  // The node's text becomes the sign followed by the operand, "-" and "5" giving "-5".
  node->Text += operand->Text;
  node->SetLeft(std::move(operand));
  ++lastDepth_;
  CheckDepth(lastDepth_);
  return node;
}

// ---------------------------------------------------------------------------
// Primaries

TExpTokenPtr TExpressionParser::ParsePrimary(std::uint8_t flags) {
  // Parentheses return the inner node and add neither a term nor a depth level, so the other two
  // limits do not see them. This one bounds the recursion of input such as "((((a))))".
  if (nesting_ >= kMaxExpressionNesting) RaiseInvalidExpression();
  TNesting nesting(nesting_);
  // The depth of a leaf; branches that parse something larger replace it.
  lastDepth_ = 1;

  switch (tokenKind_) {
    case '(': {
      NextToken();
      auto inner = ParseOrExpression(flags & kNoStar);
      ConsumeToken(')');
      return inner;
    }
    case '*': {
      if ((flags & pfStar) == 0) RaiseInvalidExpression();
      auto node = MakeNode(nkColumnName, 0, 0);
      node->ColumnName = "*";
      NextToken();
      return node;
    }
    case '?': {
      if ((flags & pfParameters) == 0 || currentQuery_ == nullptr) RaiseInvalidExpression();
      auto node = MakeNode(nkConstantValue, 0, 0);
      node->IsNull = true;
      currentQuery_->AddParameter(*node);
      NextToken();
      return node;
    }
    case tkString: {
      auto node = MakeNode(nkConstantValue, 0, 0);
      const std::string text = GetTokenText();
      node->SetStringValue(text);
      // An empty string is NULL.
      node->IsNull = text.empty();
      NextToken();
      return node;
    }
    case tkCharConst: {
      // Drops the one-character prefix of the token; the digits 65 then give the one-character
      // string "A". The range test keeps the value within one byte, as the cast below would
      // otherwise drop its higher bits.
      const std::string digits = GetRawTokenText().substr(1);
      std::int32_t code = -1;
      if (digits.empty() || !TryParseInt32Text(digits, code) || code < 0 || code > 255) {
        RaiseExpected("character constant");
      }
      auto node = MakeNode(nkConstantValue, 0, 0);
      node->SetStringValue(std::string(1, static_cast<char>(code)));
      NextToken();
      return node;
    }
    case tkInteger:
    case tkFloat:
      return ParseNumber();
    case tkBracketName:
    case tkQuotedName:
      return ParseColumnReference(flags);
    case tkIdentifier:
      return ParseIdentifier(flags);
    default:
      RaiseExpected("expression");
  }
}

TExpTokenPtr TExpressionParser::ParseNumber() {
  const std::string text = GetRawTokenText();
  auto node = MakeNode(nkConstantValue, 0, 0);
  bool read = false;
  if (tokenKind_ == tkInteger) {
    std::int32_t small = 0;
    std::int64_t large = 0;
    // The narrowest type that holds the value wins: 2147483647 is an integer, 2147483648 a large
    // integer, and digits too long for 64 bits fall through to a float. The sign is not included,
    // since ParseUnary handles it.
    if (TryParseInt32Text(text, small)) {
      node->SetIntegerValue(small);
      read = true;
    } else if (TryParseInt64Text(text, large)) {
      node->SetLargeIntValue(large);
      read = true;
    }
  }
  if (!read) {
    double value = 0;
    if (!TryParseFloatText(text, '.', 0, value)) RaiseExpected("numeric expression");
    node->SetFloatValue(value);
  }
  NextToken();
  return node;
}

TExpTokenPtr TExpressionParser::ParseColumnReference(std::uint8_t flags) {
  auto node = MakeNode(nkColumnName, 0, 0);
  std::string name(TrimBlanks(GetTokenText()));
  // A longer name can match no column, and cutting it could match another.
  if (name.size() > kMaxColumnNameLength) RaiseInvalidExpression();
  NextToken();
  // Whether the first name is a column or a table is known only now: a dot makes it the qualifier
  // of the name that follows.
  if (tokenKind_ == '.') {
    if ((flags & pfQualified) == 0) RaiseInvalidExpression();
    NextToken();
    std::string column;
    if (tokenKind_ == '*') {
      if ((flags & pfStar) == 0) RaiseInvalidExpression();
      column = "*";
    } else if (IsNameToken()) {
      column = std::string(TrimBlanks(GetTokenText()));
      if (column.size() > kMaxColumnNameLength) RaiseInvalidExpression();
    } else {
      RaiseExpected("identifier");
    }
    const std::string& extension = GetDataEngine().TableDataExtension();
    // With an extension of ".dat", a qualifier Orders.DAT is stored as Orders, so a table can be
    // written with or without it.
    if (EndsWithIgnoringCase(name, extension)) name.resize(name.size() - extension.size());
    node->Text = GetMarkedText();
    node->TableQualifier = std::move(name);
    node->ColumnName = std::move(column);
    NextToken();
  } else {
    node->ColumnName = std::move(name);
  }
  lastDepth_ = 1;
  return node;
}

TExpTokenPtr TExpressionParser::ParseIdentifier(std::uint8_t flags) {
  // The order of the tests ranks the meanings of a bare word: function word, TRUE or FALSE, NULL,
  // custom function, then column. ParsePrimary sends bracketed and quoted names straight to
  // ParseColumnReference, so [TRUE] is a column.
  if (const TFunctionWord* word = FindFunctionWord(GetRawTokenText())) {
    return ParseFunction(*word, flags);
  }
  if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
    auto node = MakeNode(nkConstantValue, 0, 0);
    node->SetBooleanValue(IsKeyword("TRUE"));
    NextToken();
    return node;
  }
  if (IsKeyword("NULL")) {
    auto node = MakeNode(nkConstantValue, 0, 0);
    node->IsNull = true;
    NextToken();
    return node;
  }
  // Asked after the built-in words, so a custom function cannot take over one of their names.
  if (const TCustomFunctionEntry* entry = GetDataEngine().FindCustomFunction(GetRawTokenText())) {
    return ParseCustomFunction(*entry, flags);
  }
  return ParseColumnReference(flags);
}

}  // namespace korvel
