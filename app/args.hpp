#pragma once
// A command's arguments: each table row declares its keys, its handler's
// parameters give their types, and the reader takes them from the call's JSON
// object in that order before the handler runs. Every failure comes back as
// the call's error text:
//   invalid args `{key}` for command `{cmd}`: {what went wrong}
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::args {

using json::Json;

struct Args {
    std::string_view cmd;
    const Json& obj;   // anything but an object holds no keys
};

// One declared argument, as the command table lists it.
struct Arg {
    std::string_view key;
    std::string_view type;   // its JSON type: "string", "integer (u8)", "array of Workspace"...
    bool required;           // false: absent or null reads as none
};

std::string invalid(std::string_view key, std::string_view cmd, std::string_view what);
std::string missing_key(std::string_view cmd, std::string_view key);

// The value under `key`: absent (also for a non-object) is null.
const Json* find(const Args& a, std::string_view key);

// How an argument of type T reads from JSON, and the name of its JSON type.
// A command that takes a record adds the record's specialisation beside it;
// `list_name` lets a list of that type be an argument too.
template <class T>
struct Wire;

template <>
struct Wire<std::string> {
    static constexpr std::string_view name = "string";
    static constexpr std::string_view list_name = "array of strings";
    static Result<std::string> read(const Json& v) { return json::read_string(v); }
};

template <>
struct Wire<bool> {
    static constexpr std::string_view name = "boolean";
    static Result<bool> read(const Json& v) { return json::read_bool(v); }
};

template <>
struct Wire<uint8_t> {
    static constexpr std::string_view name = "integer (u8)";
    static Result<uint8_t> read(const Json& v);
};

template <>
struct Wire<uint32_t> {
    static constexpr std::string_view name = "integer (u32)";
    static Result<uint32_t> read(const Json& v);
};

template <>
struct Wire<uint64_t> {
    static constexpr std::string_view name = "integer (usize)";
    static Result<uint64_t> read(const Json& v) { return json::read_u64(v, "usize", UINT64_MAX); }
};

template <class T>
struct Wire<std::vector<T>> {
    static constexpr std::string_view name = Wire<T>::list_name;
    static Result<std::vector<T>> read(const Json& v) { return json::read_vec<T>(v, Wire<T>::read); }
};

// A text no error may repeat (an API key): a wrong value is named by its
// JSON kind only, never shown.
struct Secret {
    std::string text;
};

template <>
struct Wire<Secret> {
    static constexpr std::string_view name = "string";
    static Result<Secret> read(const Json& v);
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The argument under `key` as a T. std::optional<T> declares a key that may
// be absent or null (both read as none); every other key is required.
template <class T>
Result<T> read(const Args& a, std::string_view key) {
    const Json* v = find(a, key);
    if constexpr (is_optional<T>) {
        if (!v || v->is_null()) return T{};
        auto r = Wire<typename T::value_type>::read(*v);
        if (!r) return fail(invalid(key, a.cmd, r.error()));
        return T(std::move(*r));
    } else {
        if (!v) return fail(invalid(key, a.cmd, missing_key(a.cmd, key)));
        auto r = Wire<T>::read(*v);
        if (!r) return fail(invalid(key, a.cmd, r.error()));
        return r;
    }
}

template <class T>
constexpr Arg declare(std::string_view key) {
    if constexpr (is_optional<T>)
        return {key, Wire<typename T::value_type>::name, false};
    else
        return {key, Wire<T>::name, true};
}

// A key as a template argument: a table row names its keys in its type, so
// the compiler holds them against the handler's parameters.
template <std::size_t N>
struct Key {
    char text[N]{};
    constexpr Key(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace qm::args
