#pragma once

// What an expression node points at without owning: the cursor or source
// table a column was resolved against, the statement block the node was
// parsed in, and the aggregate term made for an aggregate call. The layers
// above (cursors, SQL) implement these; expressions only carry the links.

namespace korvel {

class TExpressionOwner {
 public:
  virtual ~TExpressionOwner() = default;
};

class TQueryBlock {
 public:
  virtual ~TQueryBlock() = default;
};

class TAggregateTermLink {
 public:
  virtual ~TAggregateTermLink() = default;
};

}  // namespace korvel
