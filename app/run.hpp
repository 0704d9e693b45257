#pragma once

namespace qm::app {

// Start-up of the desktop app, then its event loop. Does not return.
[[noreturn]] void run();

}  // namespace qm::app
