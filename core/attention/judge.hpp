#pragma once
// Question-check settings: which backend the qm tool asks whether an agent's
// last message needs the user, and the user's own API key for each backend
// that takes one. The keys are secrets: no status, log or error carries them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::attention::judge {

enum class Backend { none, kiv, haiku, deepseek, claude_cli };

inline constexpr Backend all_backends[] = {Backend::none, Backend::kiv, Backend::haiku, Backend::deepseek,
                                           Backend::claude_cli};

std::string_view id(Backend b);
std::string_view label(Backend b);
bool takes_key(Backend b);
// The text trimmed and compared exactly with the five ids.
std::optional<Backend> parse(std::string_view text);

struct BackendStatus {
    std::string name;
    std::string label;
    bool takes_key = false;
    bool key_set = false;
    bool active = false;
    bool operator==(const BackendStatus&) const = default;
};

struct JudgeStatus {
    std::string backend;
    std::vector<BackendStatus> backends;
    bool operator==(const JudgeStatus&) const = default;
};

json::Json to_json(const BackendStatus& b);
json::Json to_json(const JudgeStatus& s);

// QM_JUDGE_DIR, else the application data folder.
std::string config_dir();
// QM_JUDGE_KEY_DIR, else "keys" in the settings folder.
std::string key_dir();

// Key files larger than this are not keys (a key is at most 512 bytes).
inline constexpr size_t max_key_file = 4096;

// The backend in force: QM_JUDGE_BACKEND, else the stored choice, else none.
Backend backend();
Status set_backend(Backend b);
Status set_key(Backend b, std::string_view key);
std::optional<std::string> read_key(Backend b);
Status clear_key(Backend b);
JudgeStatus status_json();

// One line, 1 to 512 printable ASCII bytes, no spaces, quotes or backslashes.
bool valid_key(std::string_view trimmed);

}  // namespace qm::attention::judge
