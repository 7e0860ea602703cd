#pragma once

// The implicit transaction of INSERT ... SELECT, UPDATE and DELETE and its
// commit interval.
//
// Without a transaction open on the target's database the statement starts
// its own on the target table alone and commits it every `interval` rows
// (kept open), so that a long statement holds a bounded number of changed
// buffers and an abort or a crash keeps whole committed intervals. The
// interval is the COMMIT INTERVAL given, else
// min(2 x MaxTableDataBufferSize div the record size,
//     MaxTableDataBufferCount): 655 rows of 100 bytes with the defaults.
// Inside an outer transaction the statement commits (kept open) only when
// COMMIT INTERVAL was given, and never ends or rolls back the outer one.
//
// COMMIT INTERVAL 0 (or less) is refused when the statement runs: an
// interval must be a count of rows.
//
// Invariants (CheckInvariants):
//  1. Interval >= 1.
//  2. Committed <= Written, and Committed is a multiple of Interval unless
//     the transaction has ended.
//  3. An own transaction is open on the directory from Start until Finish,
//     Abort or Fail.

#include <cstdint>

namespace korvel {

class TDataCursor;
class TDataDirectory;
class TDataQuery;

std::int32_t DefaultCommitInterval(std::int32_t recordSize, std::int32_t maxBufferSize,
                                   std::int32_t maxBufferCount);

class TImplicitTransaction {
 public:
  // Notes whether the directory has a transaction open and starts the own
  // one (on the target table only) when not; raises 11950 for an interval
  // below 1.
  TImplicitTransaction(TDataQuery& query, TDataDirectory& directory, TDataCursor& target);
  // An own transaction still open is rolled back (an error on the way).
  ~TImplicitTransaction();
  TImplicitTransaction(const TImplicitTransaction&) = delete;
  TImplicitTransaction& operator=(const TImplicitTransaction&) = delete;

  // One more row written: commits at each multiple of the interval and
  // keeps the query's RowsAffected.
  void RowWritten();
  // The end of a statement that ran through: the own transaction is
  // committed and ended.
  void Finish();
  // Aborted through the progress callback: the rows since the last commit
  // are rolled back; RowsAffected counts the committed ones.
  void Abort();

  std::int32_t Interval() const { return interval_; }
  std::int32_t Written() const { return written_; }
  bool Own() const { return own_; }

  void CheckInvariants() const;

 private:
  void CommitKeepingOpen();

  TDataQuery& query_;
  TDataDirectory& directory_;
  TDataCursor& target_;
  bool own_ = false;
  bool open_ = false;
  bool given_ = false;
  std::int32_t interval_ = 1;
  std::int32_t written_ = 0;
  std::int32_t committed_ = 0;
};

}  // namespace korvel
