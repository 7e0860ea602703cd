#pragma once

#include <functional>

namespace korvel::testing {

// Runs `body` in a forked child switched to user and group 65534 (the tests
// run as root, who may read and write anything) and answers the child's
// exit code: body's answer, 100 when the switch failed, -1 when the child
// did not end normally.
int RunAsNobody(const std::function<int()>& body);

}  // namespace korvel::testing
