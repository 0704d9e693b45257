#pragma once
// Reading a command's arguments from its JSON object, key by key. Every
// failure comes back as the call's error text:
//   invalid args `{key}` for command `{cmd}`: {what went wrong}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::args {

using json::Json;

struct Args {
    std::string_view cmd;
    const Json& obj;   // anything but an object holds no keys
};

std::string invalid(std::string_view key, std::string_view cmd, std::string_view what);
std::string missing_key(std::string_view cmd, std::string_view key);

// The value under `key`: absent (also for a non-object) is null.
const Json* find(const Args& a, std::string_view key);

// A required key read by `read` (a function Json -> Result<T>).
template <class T, class F>
Result<T> required(const Args& a, std::string_view key, F&& read) {
    const Json* v = find(a, key);
    if (!v) return fail(invalid(key, a.cmd, missing_key(a.cmd, key)));
    Result<T> r = read(*v);
    if (!r) return fail(invalid(key, a.cmd, r.error()));
    return r;
}

// An optional key: absent or null is none.
template <class T, class F>
Result<std::optional<T>> optional(const Args& a, std::string_view key, F&& read) {
    const Json* v = find(a, key);
    if (!v || v->is_null()) return std::optional<T>{};
    Result<T> r = read(*v);
    if (!r) return fail(invalid(key, a.cmd, r.error()));
    return std::optional<T>(std::move(*r));
}

Result<std::string> string(const Args& a, std::string_view key);
Result<std::optional<std::string>> opt_string(const Args& a, std::string_view key);
Result<bool> boolean(const Args& a, std::string_view key);
Result<uint8_t> u8(const Args& a, std::string_view key);
Result<uint32_t> u32(const Args& a, std::string_view key);
Result<uint64_t> usize(const Args& a, std::string_view key);

}  // namespace qm::args
