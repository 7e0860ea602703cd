#pragma once

// A handler slot of a session or directory: a function with the data
// pointer it was installed with. The server points the data half at the
// thread that serves a client (SetCallbackThread).

#include <utility>

namespace korvel {

template <class Signature>
struct TSessionHandler;
template <class R, class... Args>
struct TSessionHandler<R(Args...)> {
  using TCode = R (*)(void* data, Args... args);
  TCode Code = nullptr;
  void* Data = nullptr;
  bool Installed() const { return Code != nullptr; }
  R operator()(Args... args) const { return Code(Data, std::forward<Args>(args)...); }
};

}  // namespace korvel
