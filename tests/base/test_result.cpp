// Forwarding a failure: any failed result becomes a failed result of any
// other type, text and kind kept; context() prefixes where it happened.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/result.hpp"

using namespace qm;

namespace {

Status refused() { return fail(Errc::refused, "no"); }
Result<int> missing() { return fail("gone"); }

// Each one forwards the failure of another type as it is.
Result<std::optional<std::string>> from_status() {
    if (auto r = refused(); !r) return r;
    return std::nullopt;
}
Result<std::string> from_int() {
    auto r = missing();
    if (!r) return r;
    return std::string("unreached");
}
Status from_int_to_status() {
    auto r = missing();
    if (!r) return r;
    return {};
}
Result<int> with_context() {
    auto r = refused();
    if (!r) return r.context("state.db: ");
    return 1;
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

namespace {

template <class T, class U>
Result<T> forward_copied(const Result<U>& r) {
    if (!r) return r;
    return fail("not forwarded");
}

template <class T, class U>
Result<T> forward_moved(Result<U> r) {
    if (!r) return r;
    return fail("not forwarded");
}

}  // namespace

// A failed result of any type forwards its text and kind, whatever the
// receiving type, bool included (which std::expected could read as a value).
TEST(Result, AFailureForwardsAsItIs) {
    Status st = fail(Errc::stale, "gone");
    Result<long> n = fail(Errc::refused, "no");
    auto same = [](const auto& r, std::string_view text, Errc kind) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), text);
        EXPECT_EQ(r.error().kind, kind);
    };
    same(forward_copied<bool>(st), "gone", Errc::stale);
    same(forward_copied<int>(st), "gone", Errc::stale);
    same(forward_copied<std::string>(st), "gone", Errc::stale);
    same(forward_copied<bool>(n), "no", Errc::refused);
    same(forward_copied<void>(n), "no", Errc::refused);
    same(forward_copied<std::optional<long>>(n), "no", Errc::refused);
    same(forward_moved<bool>(n), "no", Errc::refused);
    same(forward_moved<std::string>(st), "gone", Errc::stale);
    Result<bool> assigned = true;
    assigned = st;
    same(assigned, "gone", Errc::stale);
}

TEST(Result, AValueConvertsWhenTheTypeIsBuiltFromIt) {
    Result<long> n = 7;
    Result<bool> b = n;
    Result<std::optional<long>> o = n;
    Result<double> d = Result<int>(3);
    EXPECT_EQ(*b, true);
    EXPECT_EQ(*o, 7);
    EXPECT_EQ(*d, 3.0);
}

TEST(Result, ContextWrapsAndKeepsTheKind) {
    Result<int> r = fail(Errc::blocked, "missing");
    auto c = r.context("step: ");
    EXPECT_EQ(c.error(), "step: missing");
    EXPECT_EQ(c.error().kind, Errc::blocked);
    auto d = r.context("not valid (", ")");
    EXPECT_EQ(d.error(), "not valid (missing)");
    EXPECT_EQ(d.error().kind, Errc::blocked);
}

namespace {

Status forwards_unchecked(Result<int> r) { return r; }
Result<std::string> prefixes_unchecked(Status s) { return s.context("step: "); }

}  // namespace

// Forwarding a success where its value has nowhere to go is a mistake; every
// build stops at it (these tests are built with NDEBUG) instead of reading
// the error a success does not have.
TEST(ResultDeathTest, ForwardingASuccessAborts) {
    EXPECT_DEATH((void)forwards_unchecked(5), "a successful result was forwarded as a failure");
    EXPECT_DEATH((void)prefixes_unchecked({}), "a successful result was forwarded as a failure");
}
