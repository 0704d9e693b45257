#pragma once
// Attention queries: the waiting list read back from the queue text, and every change of attention state or question about it that goes
// through the qm tool's attention door. Nothing here writes the attention
// state directory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attention/records.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace qm::attention {

// The waiting list (queue::list read back). The error reads
// "the queue list is not the shape the board reads: {}".
Result<std::vector<Waiting>> list();
// The same reading over a given queue text.
Result<std::vector<Waiting>> list_from_text(std::string_view text);

// How long a door verb run for the app waits for the attention state's lock.
inline constexpr int door_lock_wait_ms = 300;
// The door process: the program door::hook_qm names, LC_CTYPE set, and the
// arguments "attention" "door"; each verb appends its own.
proc::Cmd door_cmd();
// Runs "attention door <words...>", feeding `input` on stdin when given (the
// null device otherwise). The value is the tool's standard output.
Result<std::string> run_verb(const std::vector<std::string>& words,
                             const std::optional<std::string>& input = std::nullopt);

// The verbs. Pane ids and reply texts go to the tool exactly as given.
Result<std::vector<Owed>> owed();
Status owed_dismiss(const std::string& pane);
Status reply(const std::string& pane, const std::string& text);
Status goto_pane(const std::string& pane);  // the door verb "goto"
Result<uint32_t> mute_remaining();          // seconds of silence left, 0 = not muted
Status set_mute(uint32_t minutes);          // 0 = off
Result<std::string> device();               // the chosen device's uid, or "auto"
Result<std::vector<OutputDevice>> devices();
Status set_device(const std::string& uid);
Result<uint8_t> volume();
Status set_volume(uint8_t level);

// Parsers of the door's answers, exposed for the qm tool and tests.
std::vector<OutputDevice> parse_devices(std::string_view text);

}  // namespace qm::attention
