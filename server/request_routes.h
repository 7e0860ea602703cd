#pragma once
// The data port's requests in one table: each request code with its
// handler, the right it needs and what that right is checked on. The
// dispatcher looks the code up, checks the right before the handler runs
// (a refused request reads nothing past its handle and changes nothing),
// then calls the handler; a code without a row is refused (11308).
// RightForRequest (session_rights.h) reads its answers from here.
//
// Invariants (CheckRequestRoutes):
//  1. The rows are sorted by code, each code at most once.
//  2. A row with a right (a right kind or kAnyWriteRight) names what it is
//     checked on (never kNone); a row without one (kNoRightCheck) names
//     nothing.
//  3. Every row has a handler.

#include <cstdint>
#include <span>

namespace korvel {

class TServerThread;

// What a request's right is checked on before its handler runs.
enum class TRightSubject : std::uint8_t {
  kNone = 0,
  // The database of the cursor whose handle is the first parameter (a
  // result of the session's own statements has every right).
  kCursor = 1,
  // The database of the directory whose handle is the first parameter.
  kDirectory = 2,
  // The database named by the text after the statement handle (830),
  // placed by the session's resolver beside the statement's own.
  kNamedDatabase = 3,
};

using TRequestHandler = void (*)(TServerThread& thread, std::uint16_t code);

struct TRequestRoute {
  std::uint16_t Code = 0;
  std::uint32_t Right = 0;  // a TRightKind, kAnyWriteRight or kNoRightCheck
  TRightSubject Subject = TRightSubject::kNone;
  TRequestHandler Handler = nullptr;
};

// The table, sorted by code.
std::span<const TRequestRoute> DataPortRoutes();

// The row of a code, or nullptr.
const TRequestRoute* FindRequestRoute(std::uint16_t code);

// Raises std::logic_error naming the row that breaks an invariant above.
void CheckRequestRoutes();

}  // namespace korvel
