#pragma once

// The tables a statement's LASTAUTOINC() and IDENT_CURRENT() calls name.
// The verifier binds each call to the entry of its table here (one entry
// per table, whichever block names it); the entry answers the call with
// the table's last auto-increment value through a read-only cursor of its
// own. Preparation opens the tables the statement's text names (a table
// made later by the same script is opened by the execution); each
// execution refreshes every entry before it reads a row, so that a call
// sees the appends made since by this session's cursors, inside a
// transaction or not, and by other sessions and processes. A call bound
// after preparation to a table the text did not name (its name a
// parameter) has no open table: "Illegal use of LASTAUTOINC() or
// IDENT_CURRENT() functions".
//
// Invariants (CheckInvariants):
//  1. No two entries name the same table (database and table name,
//     case-insensitive).
//  2. An entry's cursor, when it has one, is open, read-only, on the
//     entry's table; an entry without a cursor is not open.
//  3. An entry the text did not name is never opened.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/evaluator.h"
#include "expressions/expression_links.h"
#include "expressions/expression_verifier.h"
#include "sql/query_items.h"
#include "sql/run/select_run.h"

namespace korvel {

class TDataCursor;
class TDataQuery;

inline constexpr char kIllegalIdentityUse[] = "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions";

// One table named by the calls: its name as a source table's name rules
// read it, and once opened its directory and cursor.
class TFunctionTable final : public TExpressionOwner, public TExpressionSource {
 public:
  TFunctionTable(TDataQuery& root, std::string_view name, bool named);
  ~TFunctionTable() override = default;
  TFunctionTable(const TFunctionTable&) = delete;
  TFunctionTable& operator=(const TFunctionTable&) = delete;

  const TSourceTable& Table() const { return table_; }
  // Named by the statement's text (collected at preparation).
  bool Named() const { return named_; }
  bool IsOpen() const { return source_.Cursor != nullptr; }
  const TDataCursor* Cursor() const { return source_.Cursor.get(); }

  // Opens the table read-only (raises the engine's error when it cannot).
  void Open();
  // The table's state as it stands now; raises the illegal-use error when
  // the entry is not open.
  void Refresh();

  // ---- TExpressionSource: the calls ask the table's cursor.
  bool TextSearch(std::int16_t fieldNumber, std::string_view fieldName, std::string_view text,
                  std::string_view words) override;
  std::int32_t TextOccurs(std::int16_t fieldNumber, std::string_view fieldName, std::string_view text,
                          std::string_view words) override;
  std::int32_t GetLastAutoIncValue() override;
  std::string TableName() const override { return table_.TableName; }

 private:
  TDataCursor& OpenCursor() const;

  TDataQuery& root_;
  TSourceTable table_;
  bool named_;
  // Once open: the directory and the cursor (closed by the source).
  TSelectSource source_;
};

class TFunctionTables final : public TFunctionTableBinder {
 public:
  explicit TFunctionTables(TDataQuery& root) : root_(root) {}

  // The verifier's binding: the entry of the named table, made when new.
  TExpressionOwner* AddFunctionTable(std::string_view tableName) override;

  // Preparation: an entry for every table the calls of every block name
  // by a constant, then each of them that exists is opened.
  void PrepareTables();
  // Execution, before any row: the named tables not yet open are opened
  // (raising when one is still missing) and every entry is refreshed.
  void RefreshTables();

  std::size_t Count() const { return tables_.size(); }
  const TFunctionTable& At(std::size_t i) const { return *tables_.at(i); }

  // Throws std::logic_error naming the first broken invariant.
  void CheckInvariants() const;

 private:
  TFunctionTable& Entry(std::string_view tableName, bool named);
  void CollectNames(TDataQuery& block);
  void CollectNames(const TExpToken* tree);

  TDataQuery& root_;
  std::vector<std::unique_ptr<TFunctionTable>> tables_;
  // Once preparation is over, a name the verifier binds is not the text's.
  bool prepared_ = false;
};

}  // namespace korvel
