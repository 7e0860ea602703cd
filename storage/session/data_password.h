#pragma once

// One table password a user gave a session: the text, its digest and the
// cipher context keyed by the digest (storage/table/table_password.h). The
// session owns its entries; a table opened with one holds an Assign copy
// that shares the context.

#include "storage/table/table_password.h"

namespace korvel {

class TDataSession;

class TDataPassword final : public TTablePassword {
 public:
  explicit TDataPassword(TDataSession& session);
  TDataSession& Session() const { return session_; }

 private:
  TDataSession& session_;
};

}  // namespace korvel
