/*
 * Parses JSON text into Json values, refusing duplicate keys and nesting deeper than max_depth,
 * and words the errors that the value readers return. parse drives the library's event parser over
 * a Builder, which keeps a stack of pointers to the open arrays and objects and appends each new
 * value to the top one. A ParseAbort from the builder, a parse error the library reports, or a
 * library exception each become a failed Result. The read_ helpers check a value's type and range
 * and word their failures through invalid_type, invalid_value and unexpected. Record::read finds a
 * record's fields by key in an object or by position in an array, then takes them.
 */
#include "core/base/json.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/base/text.hpp"

namespace qm::json {

namespace {
// Thrown out of the library's parser so the builder can stop with a message of its own; only parse
// catches it.
struct ParseAbort {
    std::string message;
};
}  // namespace

namespace {
// Builds the value straight from the reader's events. The library's builder
// with a callback (which the duplicate check would need) looks through the
// whole parent for a discarded value after every closed object, quadratic in
// a long array of objects, and its object inserts search every earlier key;
// here keys are already known to be unique, so they are appended.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Holds a top-level scalar, or the outermost container that the stack's pointers lead into.
    Json root;
    std::string error;

    bool null() { return put(nullptr), true; }
    bool boolean(bool v) { return put(v), true; }
    bool number_integer(number_integer_t v) { return put(v), true; }
    bool number_unsigned(number_unsigned_t v) { return put(v), true; }
    bool number_float(number_float_t v, const string_t&) { return put(v), true; }
    bool string(string_t& v) { return put(std::move(v)), true; }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))), true; }
    // Each object pushes an empty key set beside its stack entry, and end_object pops both, so
    // keys_.back() always belongs to the innermost open object; arrays push no set.
    bool start_object(std::size_t) { return enter(Json::object()), keys_.emplace_back(), true; }
    bool key(string_t& k) {
        // Small objects are checked against their own keys; a set only for large ones.
        auto& seen = keys_.back();
        // An object with fewer than 16 members is scanned directly. From the 17th key on, the set
        // is filled once from the existing members and then kept up by insert, so a failed insert
        // means a repeat: at 16 members the set takes those 16 keys, then tries the new one.
        const auto& members = stack_.back()->get_ref<const Json::object_t&>();
        bool dup;
        if (members.size() < 16) {
            dup = std::any_of(members.begin(), members.end(), [&](const auto& kv) { return kv.first == k; });
        } else {
            if (seen.empty())
                for (const auto& kv : members) seen.insert(kv.first);
            dup = !seen.insert(k).second;
        }
        if (dup) throw ParseAbort{"duplicate field `" + k + "`"};
        // The key waits here until its value arrives; put moves it into the member pair.
        pending_ = std::move(k);
        return true;
    }
    bool end_object() { return keys_.pop_back(), stack_.pop_back(), true; }
    bool start_array(std::size_t) { return enter(Json::array()), true; }
    bool end_array() { return stack_.pop_back(), true; }
    // Keeps the library's message and returns false, so sax_parse returns false and parse fails
    // with that text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    // A pointer into a container stays valid because the container grows only through put on the
    // top of the stack, and every item below the top has already closed.
    std::vector<Json*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string pending_;

    // Returns the stored value's address so that enter can push it as the new innermost container.
    Json* put(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        auto& members = parent.get_ref<Json::object_t&>();
        members.emplace_back(std::move(pending_), std::move(v));
        return &members.back().second;
    }
    void enter(Json v) {
        // The check runs before the push, so at most max_depth containers are ever open at once.
        if (stack_.size() >= static_cast<size_t>(max_depth)) throw ParseAbort{"recursion limit exceeded"};
        stack_.push_back(put(std::move(v)));
    }
};
}  // namespace

Result<Json> parse(std::string_view text) {
    Builder b;
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &b)) return fail(std::move(b.error));
        return std::move(b.root);
    } catch (const ParseAbort& a) {
        return fail(a.message);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

// Compact output that keeps non-ASCII as it is; invalid UTF-8 in a string is replaced rather than
// thrown on.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            std::string s = Json(d).dump();
            // Gives a whole float a visible fraction, so the message tells it apart from an
            // integer; a non-finite value is left as dumped.
            if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<int64_t> read_i64(const Json& v) {
    // is_number_integer() holds for unsigned values too, so those go first.
    if (v.is_number_unsigned()) {
        // A value above INT64_MAX, such as 9223372036854775808, is an invalid value rather than a
        // wrapped negative.
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail(invalid_value(v, "i64"));
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return fail(invalid_type(v, "i64"));
}

Result<uint64_t> read_u64(const Json& v, std::string_view type_name, uint64_t max) {
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > max) return fail(invalid_value(v, type_name));
        return v.get<uint64_t>();
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        // Negative numbers arrive as number_integer; testing i < 0 first keeps -1 from casting to
        // the largest u64.
        if (i < 0 || static_cast<uint64_t>(i) > max) return fail(invalid_value(v, type_name));
        return static_cast<uint64_t>(i);
    }
    return fail(invalid_type(v, type_name));
}

// For an object, each key gets a pointer or null, and extra keys are ignored. For an array,
// elements fill fields by position: with 3 keys and min_array 2, a 1-element array fails with
// "expected struct R with 3 elements", and 4 elements fail as too many.
Result<std::vector<const Json*>> record_fields(const Json& v, std::string_view record,
                                               const std::vector<std::string_view>& keys, size_t min_array) {
    std::vector<const Json*> out(keys.size(), nullptr);
    std::string wanted = "struct " + std::string(record);
    if (v.is_object()) {
        size_t i = 0;
        for (auto key : keys) {
            auto it = v.find(std::string(key));
            if (it != v.end()) out[i] = &*it;
            ++i;
        }
        return out;
    }
    if (v.is_array()) {
        size_t n = v.size();
        if (n > keys.size())
            return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        if (n < min_array)
            return fail("invalid length " + std::to_string(n) + ", expected " + wanted + " with " +
                        std::to_string(keys.size()) + (keys.size() == 1 ? " element" : " elements"));
        for (size_t i = 0; i < n; ++i) out[i] = &v[i];
        return out;
    }
    return fail(invalid_type(v, wanted));
}

Status Record::read(const Json& v) const {
    std::vector<std::string_view> keys;
    keys.reserve(fields_.size());
    for (const auto& f : fields_) keys.push_back(f.key);
    auto found = record_fields(v, name_, keys, min_array());
    if (!found) return found.error();
    auto take = [&](size_t i) { return fields_[i].take((*found)[i]); };
    // Walks the members in document order, so the takes run in the order the text gave the fields.
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            for (size_t i = 0; i < fields_.size(); ++i)
                if ((*found)[i] == &*it)
                    if (auto s = take(i); !s) return s;
    } else {
        for (size_t i = 0; i < fields_.size(); ++i)
            if ((*found)[i])
                if (auto s = take(i); !s) return s;
    }
    // Runs after every take, so a failing take is reported before a missing required field.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].kind == Kind::required && !(*found)[i]) return fail(missing_field(fields_[i].key));
    return {};
}

// By default an array must cover every field before the first defaulted one: required, optional,
// defaulted, required gives 2.
size_t Record::min_array() const {
    if (min_array_) return *min_array_;
    size_t n = 0;
    while (n < fields_.size() && fields_[n].kind != Kind::defaulted) ++n;
    return n;
}

Result<uint32_t> read_u32(const Json& v) {
    // Goes through read_u64 with the u32 bound, so errors name "u32" and the cast below cannot
    // truncate.
    auto r = read_u64(v, "u32", UINT32_MAX);
    if (!r) return r.error();
    return static_cast<uint32_t>(*r);
}

Json text(std::string_view bytes) { return Json(lossy_utf8(bytes)); }

}  // namespace qm::json
