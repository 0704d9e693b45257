/*
 * Keeps the judge's backend choice and per-backend keys on disk. The rows table is the single list
 * of backends, each with an id, a label and whether it takes a key; it is looked up by enum or by
 * trimmed id. The choice is a one-line file under config_dir, and each key is a file named by its
 * id under key_dir. Both are written through a temporary file with write_atomic. Environment
 * variables can override the folders and the backend itself. status_json reads both back for every
 * row.
 */
#include "core/attention/judge.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/state/state.hpp"
#include "core/base/text.hpp"

namespace qm::attention::judge {

namespace {

constexpr const char* backend_file = "judge-backend";
constexpr const char* backend_tmp = "judge-backend.tmp";
constexpr size_t max_key_len = 512;

struct Row {
    Backend b;
    std::string_view id;
    std::string_view label;
    bool takes_key;
};

// Built once, at static initialisation, from host::words.machine.
const std::string local_label = std::string("On ") + host::words.machine + " only: nothing is sent anywhere";

const Row rows[] = {
    {Backend::none, "none", local_label, false},
    {Backend::kiv, "kiv", "Vantorel Kiv, with your own Vantorel key", true},
    {Backend::haiku, "haiku", "Claude Haiku via the Anthropic API, with your own API key", true},
    {Backend::deepseek, "deepseek", "DeepSeek, with your own DeepSeek key", true},
    {Backend::claude_cli, "claude-cli", "Claude Code's `claude -p`, which uses your Claude subscription", false},
};

// An enum value matching no row falls back to the first row, none.
const Row& row(Backend b) {
    for (const auto& r : rows)
        if (r.b == b) return r;
    return rows[0];
}

std::string key_path(Backend b) { return files::join(key_dir(), id(b)); }

// The key folder must be a real folder of ours that nobody else can read.
bool private_dir(const std::string& dir) {
    // lstat refuses a link to a folder. The mode must have no group or other bits, so 0700 passes
    // and 0750 fails.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string_view id(Backend b) { return row(b).id; }
std::string_view label(Backend b) { return row(b).label; }
bool takes_key(Backend b) { return row(b).takes_key; }

// " none \n" gives Backend::none, while an id matching no row gives nullopt.
std::optional<Backend> parse(std::string_view text) {
    std::string_view t = trim(text);
    for (const auto& r : rows)
        if (r.id == t) return r.b;
    return std::nullopt;
}

json::Json to_json(const BackendStatus& b) {
    json::Writer w;
    w.field("name", b.name).field("label", b.label).field("takes_key", b.takes_key);
    w.field("key_set", b.key_set).field("active", b.active);
    return w.done();
}

json::Json to_json(const JudgeStatus& s) {
    return json::Writer().field("backend", s.backend).field("backends", s.backends).done();
}

std::string config_dir() {
    if (auto v = env_nonempty("QM_JUDGE_DIR")) return *v;
    return state::app_data_dir();
}

std::string key_dir() {
    if (auto v = env_nonempty("QM_JUDGE_KEY_DIR")) return *v;
    return files::join(config_dir(), "keys");
}

// Only printable ASCII from '!' to '~' is allowed, except '"' and '\\'. "ab-cd" passes, "ab cd"
// fails at the space, and a key longer than max_key_len fails.
bool valid_key(std::string_view k) {
    if (k.empty() || k.size() > max_key_len) return false;
    for (char ch : k) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

Backend backend() {
    // When the environment names a backend, the file is not read. A value that names no backend
    // counts as none.
    if (auto v = env_nonempty("QM_JUDGE_BACKEND")) return parse(*v).value_or(Backend::none);
    auto text = files::read_optional(files::join(config_dir(), backend_file));
    // A missing file, or one that is not UTF-8, means none.
    if (!text || !is_valid_utf8(*text)) return Backend::none;
    return parse(*text).value_or(Backend::none);
}

Status set_backend(Backend b) {
    std::string dir = config_dir();
    if (auto r = files::create_dirs(dir); !r) return r.context(dir + ": ");
    std::string tmp = files::join(dir, backend_tmp);
    std::string target = files::join(dir, backend_file);
    return files::write_atomic(target, std::string(id(b)) + "\n", 0644, tmp);
}

Status set_key(Backend b, std::string_view key) {
    if (!takes_key(b)) return fail(std::string(id(b)) + " takes no key");
    std::string_view k = trim(key);
    if (!valid_key(k)) return fail("that does not look like a key: one line, no spaces or quotes");
    std::string dir = key_dir();
    if (auto r = files::create_dirs(dir); !r) return r.context(dir + ": ");
    (void)::chmod(dir.c_str(), 0700);
    if (!private_dir(dir)) return fail(dir + ": key folder is not private");
    std::string tmp = files::join(dir, "." + std::string(id(b)) + ".tmp");
    std::string target = key_path(b);
    // The key is stored trimmed, with mode 0600 and no newline.
    return files::write_atomic(target, k, 0600, tmp);
}

std::optional<std::string> read_key(Backend b) {
    if (!takes_key(b)) return std::nullopt;
    // A link or a FIFO planted in place of a key is not read: one would hand a
    // file from elsewhere to the backend, the other would hang the caller.
    files::Fd fd(::open(key_path(b).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Read past the limit to tell an oversized file from a full one.
    std::string text;
    if (files::read_all(fd.fd, text, max_key_file) != 0 || text.size() > max_key_file) return std::nullopt;
    std::string_view k = trim(text);
    // The same rule as set_key applies, so a hand-edited key with a space inside reads as no key.
    if (!valid_key(k)) return std::nullopt;
    return std::string(k);
}

Status clear_key(Backend b) {
    // A key that is already gone counts as cleared.
    if (::unlink(key_path(b).c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    return {};
}

JudgeStatus status_json() {
    Backend active = backend();
    JudgeStatus s;
    s.backend = std::string(id(active));
    for (const auto& r : rows) {
        BackendStatus e;
        e.name = std::string(r.id);
        e.label = std::string(r.label);
        e.takes_key = r.takes_key;
        // A backend without a key never shows key_set. Each backend that takes a key opens its key
        // file once per status.
        e.key_set = r.takes_key && read_key(r.b).has_value();
        e.active = r.b == active;
        s.backends.push_back(std::move(e));
    }
    return s;
}

}  // namespace qm::attention::judge
