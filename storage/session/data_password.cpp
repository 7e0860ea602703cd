/*
 * Binds a password entry to its session and that session's engine.
 */
#include "storage/session/data_password.h"

#include "storage/session/data_session.h"

namespace korvel {

TDataPassword::TDataPassword(TDataSession& session)
    : TTablePassword(session.Engine()), session_(session) {}

}  // namespace korvel
