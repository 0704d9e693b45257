/*
 * Applies the workspace window-name rule and turns a rejected name into an error message.
 */
#include "core/state/names.hpp"

#include <algorithm>
#include <string>

#include "core/base/text.hpp"

namespace qm::state {

bool valid_session_name(std::string_view s) {
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Every byte must be a word character and at least one must be a non-digit, so "42" fails,
    // "42a" passes and "a.b" fails on the dot.
    return !s.empty() && s.size() <= max_name_bytes && s != idle_window && s != scratch_window &&
           std::all_of(s.begin(), s.end(), word) && !std::all_of(s.begin(), s.end(), digit);
}

Status check_session_name(std::string_view s) {
    if (valid_session_name(s)) return {};
    if (s.size() > max_name_bytes)
        return fail("session name is too long: at most " + std::to_string(max_name_bytes) + " bytes");
    return fail("invalid session name " + shown(s) + ": use letters, digits, '_' or '-'");
}

}  // namespace qm::state
