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

// context() on a success would read the error of a success: every build stops
// here instead, NDEBUG or not, so the mistake is found at once.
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
    // A failure of any other result forwards by its error, kind kept:
    // `if (!r) return r.error();`. Being a constructor of its own, it is
    // chosen over std::expected's value constructor even where T could be
    // built from the text (a string, say), so an error never becomes a value.
    // Every value category of its own, so none is left to that template.
    Result(const Error& e) : Base(std::unexpect, e) {}
    Result(Error& e) : Base(std::unexpect, e) {}
    Result(Error&& e) : Base(std::unexpect, std::move(e)) {}
    // A result of another type never converts as a whole: its success has
    // no meaning here (a count is not an exit code, an id not a workspace),
    // so forwarding one does not compile. Forward the error, or build the
    // value from `*r` where that is what is meant.
    template <class R>
        requires is_result<std::remove_cvref_t<R>> && (!std::is_same_v<std::remove_cvref_t<R>, Result>)
    Result(R&& other) = delete;

    // The error of a success is no error at all: reading one stops every
    // build at once rather than handing on whatever the storage holds.
    const Error& error() const& { return checked(*this).Base::error(); }
    Error& error() & { return checked(*this).Base::error(); }
    Error&& error() && { return std::move(checked(*this).Base::error()); }

    // This failure with a prefix naming where it happened (and, where the
    // text reads so, a suffix), kind kept: `if (!m) return m.context("manifest: ");`.
    std::unexpected<Error> context(std::string_view prefix, std::string_view suffix = {}) const {
        if (this->has_value()) forwarded_a_success();
        return std::unexpected<Error>(
            Error(std::string(prefix) + this->error() + std::string(suffix), this->error().kind));
    }

private:
    template <class Self>
    static Self& checked(Self& self) {
        if (self.has_value()) forwarded_a_success();
        return self;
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
