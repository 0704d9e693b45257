#pragma once
// The session options as a launch applies them, for tests that set them up
// without launching: the pin and the window list read first, then the
// option steps in one chain, stopping at the first failing command.
#include "core/base/result.hpp"

namespace qm::test {

Status apply_session_options();

}  // namespace qm::test
