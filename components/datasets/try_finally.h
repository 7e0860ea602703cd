#pragma once

// Runs `body`, then `final` on every path; an exception from `final` while
// one from `body` travels is dropped (the first one wins).

namespace korvel {

template <class Body, class Final>
void TryFinally(Body body, Final final) {
  try {
    body();
  } catch (...) {
    try {
      final();
    } catch (...) {
    }
    throw;
  }
  final();
}

}  // namespace korvel
