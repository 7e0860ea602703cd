/*
 * Turns an expression tree back into SQL text. A node is broken into an ordered list of pieces,
 * each either finished text or a child still to render, and a loop holding its own stack replaces
 * children by their pieces until only text is left. The tree is only read, and the type, size and
 * scale written for a cast come from the node itself, so they must be set before rendering.
 */
#include <string>
#include <variant>
#include <vector>

#include "expressions/constant_list.h"
#include "expressions/exp_token.h"
#include "foundation/sql_literals.h"

namespace korvel {

namespace {

// Indexed by a node's code minus fcExtractYear, so the entries must stay in the order of the codes
// from fcExtractYear to fcExtractMSecond.
constexpr std::string_view kExtractParts[] = {"YEAR",      "MONTH",     "WEEK", "DAY",
                                              "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE",
                                              "SECOND",    "MSECOND"};

// One piece of output: literal text, or a subtree still to render.
using TSqlPiece = std::variant<std::string, const TExpToken*>;

// The pieces of one node, in output order.
std::vector<TSqlPiece> NodePieces(const TExpToken& node) {
  std::vector<TSqlPiece> pieces;
  // An empty argument slot gives a null pointer piece, which ExpressionToSql skips without writing
  // anything.
  auto argument = [&node](int index) -> TSqlPiece { return node.GetArgument(index); };
  switch (node.Kind) {
    case nkUnaryOperator:
      // Negation and unary plus already hold their operand's text.
      if (node.Code == ocNot) {
        pieces = {node.Text + " ", node.Left()};
      } else {
        pieces = {node.Text};
      }
      break;
    case nkBinaryOperator:
    case nkCompareOperator:
      pieces = {node.Left(), " " + node.Text + " ", node.Right()};
      break;
    case nkExtendedOperator:
      pieces = {argument(0), " " + node.Text};
      switch (node.Code) {
        case pcIn:
        case pcNotIn:
          pieces.emplace_back(std::string(" ("));
          // Packed constants go out as one text, as in "x IN (1 , 2)"; items held as nodes follow
          // from argument 1, since argument 0 is the tested value.
          if (node.List) {
            std::string items;
            for (std::size_t i = 0; i < node.List->Count(); ++i) {
              if (i > 0) items += " , ";
              items += node.List->ItemText(i);
            }
            pieces.emplace_back(std::move(items));
          }
          for (int i = 1; i < node.ArgumentCount(); ++i) {
            if (i > 1) pieces.emplace_back(std::string(" , "));
            pieces.push_back(argument(i));
          }
          pieces.emplace_back(std::string(")"));
          break;
        case pcBetween:
        case pcNotBetween:
          pieces.emplace_back(std::string(" "));
          pieces.push_back(argument(1));
          for (int i = 2; i < node.ArgumentCount(); ++i) {
            pieces.emplace_back(std::string(" AND "));
            pieces.push_back(argument(i));
          }
          break;
        default:  // LIKE, NOT LIKE, IN (SELECT), NOT IN (SELECT)
          for (int i = 1; i < node.ArgumentCount(); ++i) {
            pieces.emplace_back(std::string(" "));
            pieces.push_back(argument(i));
          }
          break;
      }
      break;
    case nkFunctionName:
      pieces = {node.Text + "("};
      if (node.Code == fcLTrim || node.Code == fcRTrim || node.Code == fcAllTrim) {
        // Argument 0 holds the characters to trim and argument 1 the text, in the order they are
        // written.
        const char* where =
            node.Code == fcLTrim ? "LEADING " : node.Code == fcRTrim ? "TRAILING " : "BOTH ";
        pieces.insert(pieces.end(), {std::string(where), argument(0), std::string(","),
                                     argument(1)});
      } else if (node.Code == fcCast) {
        pieces.insert(pieces.end(),
                      {argument(0),
                       "," + SqlTypeText(node.DataType, node.SubType,
                                         static_cast<std::uint16_t>(node.DataSize()),
                                         node.Scale)});
      } else if (node.Code >= fcExtractYear && node.Code <= fcExtractMSecond) {
        // An offset of 2 from fcExtractYear gives "WEEK,".
        pieces.insert(pieces.end(), {std::string(kExtractParts[node.Code - fcExtractYear]) + ",",
                                     argument(0)});
      } else {
        for (int i = 0; i < node.ArgumentCount(); ++i) {
          if (i > 0) pieces.emplace_back(std::string(","));
          pieces.push_back(argument(i));
        }
      }
      pieces.emplace_back(std::string(")"));
      break;
    default:
      pieces = {node.Text};
      break;
  }
  return pieces;
}

}  // namespace

std::string ExpressionToSql(const TExpToken* tree) {
  // An explicit stack of pieces instead of recursion: depth costs heap only.
  std::string text;
  // A null tree is popped and skipped, so the result is an empty string.
  std::vector<TSqlPiece> pending{tree};
  while (!pending.empty()) {
    TSqlPiece piece = std::move(pending.back());
    pending.pop_back();
    if (auto* literal = std::get_if<std::string>(&piece)) {
      text += *literal;
      continue;
    }
    const TExpToken* node = std::get<const TExpToken*>(piece);
    if (node == nullptr) continue;
    std::vector<TSqlPiece> pieces = NodePieces(*node);
    // Pushed in reverse so that the first piece ends on top. For a + b the stack takes b, " + ",
    // a; then a is popped and its whole subtree is written before " + " is reached.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_back(std::move(*it));
  }
  return text;
}

}  // namespace korvel
