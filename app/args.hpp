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

// Reads a command's arguments one key after another and stops at the first
// error: from then on every read answers an empty value and reads nothing,
// and the handler checks once, after its last read.
//
//     args::Reader in(a);
//     auto id = in.string("workspaceId");
//     auto focus = in.boolean("focus");
//     if (!in) return fail(in.error());
class Reader {
public:
    explicit Reader(const Args& a) : a_(a) {}

    explicit operator bool() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    template <class T, class F>
    T required(std::string_view key, F&& read) {
        return take(error_.empty() ? args::required<T>(a_, key, read) : Result<T>());
    }
    template <class T, class F>
    std::optional<T> optional(std::string_view key, F&& read) {
        return take(error_.empty() ? args::optional<T>(a_, key, read) : Result<std::optional<T>>());
    }
    std::string string(std::string_view key) {
        return take(error_.empty() ? args::string(a_, key) : Result<std::string>());
    }
    std::optional<std::string> opt_string(std::string_view key) {
        return take(error_.empty() ? args::opt_string(a_, key) : Result<std::optional<std::string>>());
    }
    bool boolean(std::string_view key) { return take(error_.empty() ? args::boolean(a_, key) : Result<bool>()); }
    uint8_t u8(std::string_view key) { return take(error_.empty() ? args::u8(a_, key) : Result<uint8_t>()); }
    uint32_t u32(std::string_view key) { return take(error_.empty() ? args::u32(a_, key) : Result<uint32_t>()); }
    uint64_t usize(std::string_view key) { return take(error_.empty() ? args::usize(a_, key) : Result<uint64_t>()); }

private:
    template <class T>
    T take(Result<T> r) {
        if (r) return std::move(*r);
        if (error_.empty()) error_ = std::move(r.error());
        return T{};
    }

    const Args& a_;
    std::string error_;
};

}  // namespace qm::args
