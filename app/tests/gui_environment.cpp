// The window tests of this program run against one offscreen Qt
// application.
#include <gtest/gtest.h>

#include "gui/application.h"

namespace {

class OffscreenGui : public ::testing::Environment {
 public:
  void SetUp() override { korvel::StartOffscreenGui(); }
  void TearDown() override { korvel::StopOffscreenGui(); }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OffscreenGui);

}  // namespace
