#pragma once
// Failures are values: an operation answers its value or the error text the
// user will read. Exceptions never cross a module boundary.
//
// The text is the whole message; a caller that must branch on what went wrong
// looks at the small kind beside it instead of parsing the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm {

// What a caller may need to tell apart. Most failures are `other`: only add a
// kind when some caller branches on it.
enum class Errc : std::uint8_t {
    other,
    refused,   // the input was refused before anything changed
    stale,     // what was previewed no longer matches what is on disk
    blocked,   // a required prerequisite is missing
    rollback,  // a change failed and what was done was put back (or not)
    conflict,  // what is already there is someone else's, and it is not replaced
};

// An error is its user-visible text; it converts to and compares as that text
// everywhere, so callers that only show or forward it never see the kind.
class Error : public std::string {
public:
    Error() = default;
    Error(std::string text, Errc k = Errc::other) : std::string(std::move(text)), kind(k) {}
    Error(const char* text, Errc k = Errc::other) : std::string(text), kind(k) {}
    Error(std::string_view text, Errc k = Errc::other) : std::string(text), kind(k) {}

    const std::string& text() const { return *this; }

    Errc kind = Errc::other;
};

template <class T> class Result;
template <class T> inline constexpr bool is_result = false;
template <class T> inline constexpr bool is_result<Result<T>> = true;

// Forwarding a success as a failure would read the error of a success: every
// build stops here instead, NDEBUG or not, so the mistake is found at once.
[[noreturn]] inline void forwarded_a_success() {
    std::fputs("quiltmark: a successful result was forwarded as a failure\n", stderr);
    std::abort();
}

// A result nobody looks at is a failure nobody sees: dropping one is a
// warning. `(void)` marks the rare call whose failure truly does not matter.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
    // A result of another type: its error forwarded as it is
    // (`if (!r) return r;`), or its value converted when T is built from it.
    // A success whose value T is not built from has nowhere to go: aborts.
    // Taking every value category here keeps std::expected's own value
    // constructor from reading a failed result as a bool.
    template <class R>
        requires is_result<std::remove_cvref_t<R>> && (!std::is_same_v<std::remove_cvref_t<R>, Result>)
    Result(R&& other) : Base(forwarded(std::forward<R>(other))) {}

    // This failure with a prefix naming where it happened (and, where the
    // text reads so, a suffix), kind kept: `if (!m) return m.context("manifest: ");`.
    std::unexpected<Error> context(std::string_view prefix, std::string_view suffix = {}) const {
        if (this->has_value()) forwarded_a_success();
        return std::unexpected<Error>(
            Error(std::string(prefix) + this->error() + std::string(suffix), this->error().kind));
    }

private:
    template <class R>
    static Base forwarded(R&& other) {
        using U = typename std::remove_cvref_t<R>::value_type;
        if constexpr (!std::is_void_v<T> && !std::is_void_v<U>) {
            if constexpr (std::is_constructible_v<T, decltype(*std::forward<R>(other))>)
                if (other) return Base(std::in_place, *std::forward<R>(other));
        }
        if (other.has_value()) forwarded_a_success();
        return Base(std::unexpect, std::forward<R>(other).error());
    }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Errc kind, std::string text) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}
// Forwards an error as it is, kind and all.
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(const char* text) {
    return std::unexpected<Error>(Error(text));
}

}  // namespace qm
