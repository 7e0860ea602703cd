#pragma once

// The reference-counted use of a database component by a data set bound to
// it by name. Each period in which the data set needs the database (its
// open period, a table operation, reading field or index definitions,
// provider work) is one reason; the first reason binds the database (the
// session opens it and counts a reference) and registers the data set as a
// client, the last one unregisters and lets the session release it.
//
// A database that disconnects while used closes the data set first (its
// cursor must not outlive the directory) and ends the use.
//
// Invariants (CheckInvariants):
//  1. The database is set exactly while at least one reason is held.
//  2. Only the defined reason bits are ever set.

#include <cstdint>
#include <functional>
#include <string>

namespace korvel {

class TDataSet;
class TKORVELDatabase;

enum class TDatabaseUseReason : std::uint8_t {
  druOpen = 0,
  druTableOperation = 3,
  druFieldDefs = 4,
  druIndexDefs = 5,
  druProvider = 6,
};

class TDatabaseUse {
 public:
  explicit TDatabaseUse(TDataSet* client) : client_(client) {}
  ~TDatabaseUse();
  TDatabaseUse(const TDatabaseUse&) = delete;
  TDatabaseUse& operator=(const TDatabaseUse&) = delete;

  // Takes (on) or releases a reason and answers whether it was held
  // before. Taking the first reason binds the database named
  // `databaseName` in the session named `sessionName` (empty: "Default");
  // when that fails the reason is not taken and the error passes on.
  bool Use(TDatabaseUseReason reason, bool on, const std::string& sessionName,
           const std::string& databaseName);
  bool Holds(TDatabaseUseReason reason) const {
    return (reasons_ & Bit(reason)) != 0;
  }
  bool Held() const { return reasons_ != 0; }
  std::uint16_t Reasons() const { return reasons_; }
  // The bound database while any reason is held, else nullptr.
  TKORVELDatabase* Database() const { return database_; }

  void CheckInvariants() const;

  // Called while the database disconnects under the use, after the data
  // set closed and before the use ends: what the data set keeps on the
  // database's directory (a prepared statement) must go now.
  std::function<void()> OnDisconnect;

 private:
  static std::uint16_t Bit(TDatabaseUseReason reason) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(reason));
  }
  void Bind(const std::string& sessionName, const std::string& databaseName);
  // Forgets the database first, then unregisters and closes it; a failure
  // of the close passes on with the use already ended.
  void Release();
  // The database is disconnecting (closed by its owner, its session going):
  // the data set closes, and every reason is forgotten without asking the
  // session to release a database that is already on its way out.
  void Disconnected();

  TDataSet* client_;
  TKORVELDatabase* database_ = nullptr;
  std::uint16_t reasons_ = 0;
  bool disconnecting_ = false;
};

}  // namespace korvel
