#pragma once

// The values of a query's parameters in the form the statement handle
// binds (TStatementParam): one entry per parameter, in order, each with its
// engine type and subtype, NULL flag and native bytes. The bytes live in
// this object, so it must outlive the execution that uses them.
//
// Conversion rules: a string of more than kMaxStringParamLength characters
// travels as a memo BLOB with all its characters (a string slot holds at
// most 512); a variable-width string loses its trailing blanks and an
// empty one travels as NULL (a fixed-width one keeps them); BLOB types
// carry their bytes whole. Items sharing a name share the first item's
// type and value.
//
// Invariants (CheckInvariants):
//  1. Params() has one entry per converted parameter, at most
//     kMaxQueryParams.
//  2. Every non-NULL entry's bytes lie in this object's own storage.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/query_statement.h"

namespace korvel {

class TComponent;
class TParams;

inline constexpr int kMaxQueryParams = 1023;
inline constexpr std::size_t kMaxStringParamLength = 512;

inline constexpr const char* kNoParameterTypeMessage = "No parameter type for parameter '%s'";
inline constexpr const char* kUnsupportedParamTypeMessage = "Field '%s' is of an unsupported type";
inline constexpr const char* kTooManyQueryParamsMessage = "Too many parameters: %s (at most 1023)";

class TQueryParamValues {
 public:
  // Converts every parameter; raises the framework database errors for a
  // parameter without a usable type (with `owner` named) and when there
  // are more than kMaxQueryParams parameters. A failure leaves nothing.
  void Convert(const TParams& params, const TComponent* owner = nullptr);
  void Clear();
  std::span<const TStatementParam> Params() const { return params_; }

  void CheckInvariants() const;

 private:
  std::vector<TStatementParam> params_;
  std::vector<std::vector<std::uint8_t>> storage_;
};

}  // namespace korvel
