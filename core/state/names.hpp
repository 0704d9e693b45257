#pragma once
// What a saved workspace may be called. Its session name becomes a window of
// the main tmux session, so the rules keep it a name tmux cannot misread as a
// target and off the session's own windows.
#include <cstddef>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::state {

// The main session's windows that are not workspaces.
inline constexpr const char* idle_window = "__idle__";
inline constexpr const char* scratch_window = "__scratch__";

// A tmux client carries one command line of about 16 KiB; names that go into
// commands stay far below it, so a chain of them still fits.
inline constexpr size_t max_name_bytes = 1024;

// Whether a workspace window name is one tmux cannot misread as a target:
// ASCII letters, digits, '_' and '-' ("." and ":" separate a target's
// parts), not all digits (an index), not a reserved window, not empty, at
// most max_name_bytes.
bool valid_session_name(std::string_view name);
// The same rule as an error: "invalid session name {}: ..." naming the value,
// or the length limit.
Status check_session_name(std::string_view name);

}  // namespace qm::state
