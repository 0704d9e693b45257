#pragma once
// The JSON codec: one DOM (nlohmann ordered_json, which keeps insertion order),
// one exact compact writer, and a reading layer whose error texts are the ones
// the user interface shows ("missing field `id`", "invalid type: ...").
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace qm::json {

using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused instead of risking the stack.
inline constexpr int max_depth = 128;

// Parses one JSON text. A key given twice in one object fails with
// "duplicate field `{}`"; nesting beyond max_depth fails with "recursion limit exceeded".
Result<Json> parse(std::string_view text);

// Compact form, keys in insertion order, non-ASCII as UTF-8 bytes, invalid
// UTF-8 replaced by U+FFFD. Never fails.
std::string dump(const Json& value);

// What a value is, as the error texts name it: string "x", integer `5`,
// boolean `true`, null, sequence, map, floating point `1.5`.
std::string unexpected(const Json& value);
// The same without the value ("integer", "string", "map"...), for values
// that must never reach an error text (secrets).
std::string kind(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// Typed readers; `expected` texts follow the wire conventions.
Result<std::string> read_string(const Json& v);                   // "a string"
Result<bool> read_bool(const Json& v);                             // "a boolean"
Result<int64_t> read_i64(const Json& v);                           // "i64"
Result<uint64_t> read_u64(const Json& v, std::string_view type_name, uint64_t max);  // "u32", "usize"...
template <class T, class F>
Result<std::vector<T>> read_vec(const Json& v, F&& read_item) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto r = read_item(item);
        if (!r) return r.error();
        out.push_back(std::move(*r));
    }
    return out;
}

// A record arrives as an object (keys matched exactly, unknown keys skipped)
// or as an array of its values in field order. Answers one pointer per field,
// null where the value is absent. `min_array` is how many leading fields an
// array must hold (fields after it may be missing from the end).
Result<std::vector<const Json*>> record_fields(const Json& v, std::string_view record,
                                               const std::vector<std::string_view>& keys, size_t min_array);
std::string missing_field(std::string_view key);

// Reads one record into its fields. Fields are declared in their order, each
// with the place it goes and its reader (a function of `const Json&`
// answering a Result); `read` then takes the values in the order the input
// gives them, so the first bad value met is the one reported, and only then a
// missing required field, in declaration order.
//
//     Todos out;
//     json::Record r("Todos");
//     r.required("total", out.total, read_u32);
//     r.optional("doing", out.doing, json::read_string);
//     if (auto s = r.read(v); !s) return s;
//
// The same calls on a Writer (below) write the record: see read_record.
class Record {
public:
    // An array form holds at least every field before the first defaulted one.
    explicit Record(std::string_view name) : name_(name) {}
    // For an array form that may end sooner: `min_array` leading fields.
    Record(std::string_view name, size_t min_array) : name_(name), min_array_(min_array) {}

    // Must be present (null only where the reader takes it).
    template <class T, class F>
    Record& required(std::string_view key, T& into, F&& reader) {
        return add(key, Kind::required, [&into, reader](const Json* v) { return store(*v, into, reader); });
    }
    // Absent keeps the value `into` holds; a present value must read, null included.
    template <class T, class F>
    Record& defaulted(std::string_view key, T& into, F&& reader) {
        return add(key, Kind::defaulted, [&into, reader](const Json* v) { return store(*v, into, reader); });
    }
    // Absent or null is none.
    template <class T, class F>
    Record& optional(std::string_view key, std::optional<T>& into, F&& reader) {
        return add(key, Kind::optional, [&into, reader](const Json* v) -> Status {
            if (v->is_null()) {
                into.reset();
                return {};
            }
            auto r = reader(*v);
            if (!r) return r.error();
            into = std::move(*r);
            return {};
        });
    }

    Status read(const Json& v) const;

private:
    enum class Kind { required, defaulted, optional };
    struct Field {
        std::string_view key;
        Kind kind;
        std::function<Status(const Json*)> take;
    };
    template <class T, class F>
    static Status store(const Json& v, T& into, const F& reader) {
        auto r = reader(v);
        if (!r) return r.error();
        into = std::move(*r);
        return {};
    }
    Record& add(std::string_view key, Kind kind, std::function<Status(const Json*)> take) {
        fields_.push_back(Field{key, kind, std::move(take)});
        return *this;
    }

    size_t min_array() const;

    std::string_view name_;
    std::optional<size_t> min_array_;
    std::vector<Field> fields_;
};

namespace detail {
template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;
template <class T> inline constexpr bool is_vector = false;
template <class T> inline constexpr bool is_vector<std::vector<T>> = true;
}  // namespace detail

// The writer's side of a field table: the calls a Record takes, readers
// unused, write an object of every field in order, an absent optional as
// null. A record that is only ever written lists its fields with `field`.
// A value becomes JSON by its `to_json` where its type has one (found beside
// the type), else element by element for a list, else as the value itself.
class Writer {
public:
    template <class T, class... Reader>
    Writer& required(std::string_view key, const T& v, Reader&&...) {
        return field(key, v);
    }
    template <class T, class... Reader>
    Writer& defaulted(std::string_view key, const T& v, Reader&&...) {
        return field(key, v);
    }
    template <class T, class... Reader>
    Writer& optional(std::string_view key, const std::optional<T>& v, Reader&&...) {
        return field(key, v);
    }
    template <class T>
    Writer& field(std::string_view key, const T& v) {
        out_[std::string(key)] = value(v);
        return *this;
    }

    // The object written; the writer is spent.
    Json done() { return std::move(out_); }

private:
    template <class T>
    static Json value(const T& v) {
        if constexpr (requires { to_json(v); }) {
            return to_json(v);
        } else if constexpr (detail::is_optional<T>) {
            return v ? value(*v) : Json(nullptr);
        } else if constexpr (detail::is_vector<T>) {
            Json out = Json::array();
            for (const auto& item : v) out.push_back(value(item));
            return out;
        } else {
            return Json(v);
        }
    }

    Json out_ = Json::object();
};

// A record said once: its field table is `fields(v, f)`, declared beside its
// type (found by argument-dependent lookup, so not in an unnamed namespace)
// as a template over both the record and the walker,
//
//     void fields(json::record_of<Todos> auto& v, auto& f) { f.required(...)...; }
//
// and walked by a Record to read it and by a Writer to write it.
template <class R, class T>
concept record_of = std::same_as<std::remove_const_t<R>, T>;

// `name` is the record's name in error texts ("expected struct Todos").
template <class T>
Result<T> read_record(const Json& v, std::string_view name) {
    T out;
    Record r(name);
    fields(out, r);
    if (auto s = r.read(v); !s) return s.error();
    return out;
}

template <class T>
Json write_record(const T& v) {
    Writer w;
    fields(v, w);
    return w.done();
}

Result<uint32_t> read_u32(const Json& v);  // "u32"

// A value of `Json` built from a string that may hold invalid UTF-8: replaced.
Json text(std::string_view bytes);

}  // namespace qm::json
