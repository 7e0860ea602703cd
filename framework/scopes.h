#pragma once

// Small scope helpers the framework and the components share.

namespace korvel {

// Runs `body`, then `final` on every path; an exception from `final` while
// one from `body` travels is dropped (the first one wins).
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

// Holds a collection or a string list in one update (BeginUpdate ...
// EndUpdate) for as long as it lives; a null target is no update.
template <class Target>
class TUpdateScope {
 public:
  explicit TUpdateScope(Target* target) : target_(target) {
    if (target_ != nullptr) target_->BeginUpdate();
  }
  ~TUpdateScope() {
    if (target_ != nullptr) target_->EndUpdate();
  }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  Target* target_;
};

}  // namespace korvel
