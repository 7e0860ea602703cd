#pragma once

// The statement block as the expression parser sees it. SQL implements it
// with its query blocks; expressions only calls these four operations.
//
// "?" parameters: the parser appends each "?" node in the order met. The
// node stays owned by the tree it is part of; when the parse fails that tree
// is freed, so a block must forget its parameter list when the parse of its
// statement fails.

#include <cstddef>
#include <string>

#include "expressions/expression_links.h"

namespace korvel {

class TExpToken;
class TExpressionParser;
class TSafeObject;

class TParserQueryBlock : public TQueryBlock {
 public:
  ~TParserQueryBlock() override = default;

  // Appends a "?" node to the statement's parameter list.
  virtual void AddParameter(TExpToken& node) = 0;
  // From how many bare "?" items on an IN list the parser packs them into one
  // list of parameter slots (constant_list.h) instead of a node each; 0: never.
  virtual std::size_t MinPackedParameters() const { return 0; }
  // Appends the items of the IN node's packed parameter list, in order, to
  // the statement's parameter list (only called when packing is taken).
  virtual void AddParameterList(TExpToken& node) { (void)node; }
  // A new block for the SELECT of an IN (...) predicate, made for the
  // parser's owner and set up as such a sub-query, already in this block's
  // list of sub-queries: this block keeps and frees it, also when the
  // nested parse fails.
  virtual TParserQueryBlock& CreateSubQuery(TSafeObject* owner) = 0;
  // Parses one statement from the parser's current token and leaves the
  // current token after it; raises the parser's errors on failure. The
  // parser has made this block its current query for the call.
  virtual void ParseStatement(TExpressionParser& parser, TParserQueryBlock* enclosing) = 0;
  // The text of the statement ParseStatement read.
  virtual std::string StatementText() const = 0;
};

}  // namespace korvel
