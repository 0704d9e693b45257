// Forwarding a failure: any failed result forwards by its error into a result
// of any other type, text and kind kept; context() prefixes where it happened.
// A success never converts into a result of another type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"

using namespace qm;

namespace {

Status refused() { return fail(Errc::refused, "no"); }
Result<int> missing() { return fail("gone"); }

// Each one forwards the failure of another type as it is.
Result<std::optional<std::string>> from_status() {
    if (auto r = refused(); !r) return r.error();
    return std::nullopt;
}
Result<std::string> from_int() {
    auto r = missing();
    if (!r) return r.error();
    return std::string("unreached");
}
Status from_int_to_status() {
    auto r = missing();
    if (!r) return std::move(r).error();
    return {};
}
Result<int> with_context() {
    auto r = refused();
    if (!r) return r.context("state.db: ");
    return 1;
}

template <class T, class U>
Result<T> forward(const Result<U>& r) {
    if (!r) return r.error();
    return fail("not forwarded");
}

}  // namespace

TEST(ResultForwarding, KeepsTextAndKindAcrossTypes) {
    auto a = from_status();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "no");
    EXPECT_EQ(a.error().kind, Errc::refused);

    EXPECT_EQ(from_int().error(), "gone");
    EXPECT_EQ(from_int_to_status().error(), "gone");

    auto c = with_context();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "state.db: no");
    EXPECT_EQ(c.error().kind, Errc::refused);
}

// A failure forwards whatever the receiving type, bool and string included:
// std::expected could read the one as a value and build the other from the
// error's text.
TEST(Result, AFailureForwardsAsItIsIntoAnyType) {
    Status st = fail(Errc::stale, "gone");
    Result<long> n = fail(Errc::refused, "no");
    auto same = [](const auto& r, std::string_view text, Errc kind) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), text);
        EXPECT_EQ(r.error().kind, kind);
    };
    same(forward<bool>(st), "gone", Errc::stale);
    same(forward<std::string>(st), "gone", Errc::stale);
    same(forward<void>(n), "no", Errc::refused);
    same(forward<std::optional<long>>(n), "no", Errc::refused);
    Result<std::string> text = Error("an error, not a value");
    same(text, "an error, not a value", Errc::other);
    Error e("held");
    const Error& held = e;
    same(Result<std::string>(e), "held", Errc::other);
    same(Result<std::optional<std::string>>(held), "held", Errc::other);
    same(Result<std::string>(std::move(e)), "held", Errc::other);
    Result<bool> assigned = true;
    assigned = st.error();
    same(assigned, "gone", Errc::stale);
}

// A success of one type has no meaning as another: a count is not an exit
// code, an id is not a record. None of these compiles.
static_assert(!std::is_constructible_v<Result<proc::Output>, Result<int>>);
static_assert(!std::is_constructible_v<Result<std::vector<int>>, Result<size_t>>);
static_assert(!std::is_constructible_v<Result<std::string>, Result<const char*>>);
static_assert(!std::is_constructible_v<Result<bool>, Result<long>>);
static_assert(!std::is_constructible_v<Status, Result<int>>);
static_assert(!std::is_convertible_v<Result<int>, Result<double>>);
// A value still builds its own result, a string from its text included.
static_assert(std::is_convertible_v<std::string, Result<std::string>>);
static_assert(std::is_convertible_v<const char*, Result<std::string>>);

TEST(Result, ContextWrapsAndKeepsTheKind) {
    Result<int> r = fail(Errc::blocked, "missing");
    auto c = r.context("step: ");
    EXPECT_EQ(c.error(), "step: missing");
    EXPECT_EQ(c.error().kind, Errc::blocked);
    auto d = r.context("not valid (", ")");
    EXPECT_EQ(d.error(), "not valid (missing)");
    EXPECT_EQ(d.error().kind, Errc::blocked);
}

// The error of a success does not exist; reading it stops every build (these
// tests are built with NDEBUG) instead of handing on whatever lies there.
TEST(ResultDeathTest, TheErrorOfASuccessAborts) {
    Result<int> five = 5;
    Status done;
    auto unchecked = [](const Result<int>& r) -> Result<std::string> { return r.error(); };
    EXPECT_DEATH((void)unchecked(five), "a successful result was forwarded as a failure");
    EXPECT_DEATH((void)done.context("step: "), "a successful result was forwarded as a failure");
    EXPECT_DEATH((void)Result<int>(5).error(), "a successful result was forwarded as a failure");
}
