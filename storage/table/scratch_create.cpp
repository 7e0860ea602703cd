// The thread's count of scratch-create scopes.

#include "storage/table/scratch_create.h"

#include <stdexcept>

namespace korvel {

namespace {

thread_local int scopes = 0;

}  // namespace

TScratchCreate::TScratchCreate() { ++scopes; }

TScratchCreate::~TScratchCreate() { --scopes; }

bool TScratchCreate::Active() { return scopes > 0; }

void TScratchCreate::CheckInvariants() {
  if (scopes < 0) throw std::logic_error("scratch create invariant 1: negative scope count");
}

}  // namespace korvel
