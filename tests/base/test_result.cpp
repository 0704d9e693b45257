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
