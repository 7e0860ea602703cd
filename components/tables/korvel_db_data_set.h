#pragma once

// TKORVELDBDataSet: the cursor data set bound to a database component by
// name (DatabaseName) within a session component by name (SessionName).
// The database is used for periods (database_use.h): the open period of
// the data set, and the table and definition operations of descendants.
//
// Invariants (CheckInvariants, on top of the cursor data set's):
//  1. The database use holds the open reason exactly while the cursor is
//     open (outside the opening and closing steps themselves).
//  2. The database use's own invariants hold.

#include <memory>
#include <string>

#include "components/datasets/korvel_data_set.h"
#include "components/tables/database_use.h"

namespace korvel {

class TKORVELDatabase;
class TKORVELQuery;
class TParams;

inline constexpr const char* kRecordChangedMessage = "Record not found or changed by another user";

class TKORVELDBDataSet : public TKORVELDataSet {
 public:
  explicit TKORVELDBDataSet(TComponent* owner);
  ~TKORVELDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  // Slashes are normalised first; a real change needs the data set closed
  // and no database held ("Cannot perform this operation on an open
  // database").
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  // The bound database while any reason is held.
  TKORVELDatabase* Database() const { return use_.Database(); }

  // Takes or releases one reason; answers whether it was held before.
  virtual bool DatabaseUse(TDatabaseUseReason reason, bool on);
  const TDatabaseUse& Use() const { return use_; }

  // ---- Provider operations (query/db_data_set_provider.cpp): a provider
  // runs transactions and SQL through the bound database and applies
  // updates through an SQL update object with "OLD_" parameters.
  bool PSIsSQLBased() const { return false; }
  std::string PSGetQuoteChar() const { return "\""; }
  bool PSInTransaction() const;
  void PSStartTransaction();
  void PSEndTransaction(bool commit);
  // Answers the rows affected; with `resultSet` a new query is handed out
  // holding the result.
  std::int32_t PSExecuteStatement(const std::string& sql, const TParams* params,
                                  std::unique_ptr<TKORVELQuery>* resultSet = nullptr);
  bool PSUpdateRecord(TUpdateKind kind, TDataSet& delta) override;

  void CheckInvariants() const;

 protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  // Before the binding changes: closes the data set.
  virtual void CloseForBindingChange() { Close(); }
  // The bound database is disconnecting under the data set (after it
  // closed): nothing here.
  virtual void DatabaseDisconnecting() {}

  // Holds a reason for a scope (released on every path unless it was held
  // before).
  class TUseScope {
   public:
    TUseScope(TKORVELDBDataSet& dataSet, TDatabaseUseReason reason);
    ~TUseScope();
    TUseScope(const TUseScope&) = delete;
    TUseScope& operator=(const TUseScope&) = delete;
    TKORVELDatabase* Database() const { return dataSet_.Database(); }

   private:
    TKORVELDBDataSet& dataSet_;
    TDatabaseUseReason reason_;
    bool wasHeld_;
  };

 private:
  TDatabaseUse use_;
  std::string databaseName_;
  std::string sessionName_;
};

}  // namespace korvel
