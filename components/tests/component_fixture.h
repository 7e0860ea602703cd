#pragma once

// Starts the component layer for one test and shuts it down after, so each
// test sees a fresh global engine and "Default" session.

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "components/component_globals.h"
#include "components/korvel_engine.h"
#include "components/korvel_session.h"

namespace korvel::testing {

// The message of what the action raises; "" when it raises nothing.
template <class F>
std::string MessageOf(F&& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class ComponentsFixture : public ::testing::Test {
 protected:
  ComponentsFixture() {
    StartupComponents();
    engine_ = GetDefaultEngine();
  }
  ~ComponentsFixture() override { ShutdownComponents(); }

  TKORVELEngine* engine_ = nullptr;
};

}  // namespace korvel::testing
