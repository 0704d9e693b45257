#pragma once
// A user's JSON object, read for an edit of a few of its top-level members.
// The editors change one or two keys of files that can grow to tens of
// megabytes (a settings file a tool keeps its history in); only the members
// they name become values, every other member stays the bytes it was read
// from and is printed in the pretty form straight from them. The text is
// what the whole-value reader and `pretty` would make of it, byte for byte.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::install {

// Whether an integer literal fits i64 (when negative) or u64: the reader
// turns one that fits neither into a double, which changes it when written back.
bool integer_fits(std::string_view token);

class Members {
public:
    // The refusals of parse_object, with the same texts. The members named in
    // `values` are read into values; the others keep views into `text`, which
    // must outlive the result.
    static Result<Members> read(std::string_view text, std::initializer_list<std::string_view> values);

    // The value of a member named at read (or set since); none when absent.
    const json::Json* find(std::string_view key) const;
    bool contains(std::string_view key) const;
    // As on an ordered object: an existing key keeps its place, a new one
    // goes to the end, and an erased key's place is taken by the last one.
    void set(std::string_view key, json::Json value);
    void erase(std::string_view key);
    bool empty() const { return slots_.empty(); }

    // The object in the installer's pretty form (two-space indentation, "\n" at the end).
    std::string pretty() const;

private:
    struct Slot {
        std::string key;
        std::string_view bytes;  // a member kept as read
        size_t printed = 0;      // the length of its value's pretty form
        std::optional<json::Json> value;
    };
    Slot* slot(std::string_view key);
    std::vector<Slot> slots_;
    friend class MemberScan;
};

}  // namespace qm::install
