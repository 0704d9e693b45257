#pragma once
// A migrated state.db in a temp HOME, with small helpers for plain SQL.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/state/state.hpp"
#include "tests/support/testenv.hpp"

namespace qm::test {

// A state.db at path with every migration applied; throws, for fixtures that
// open it in their constructor.
inline auto open_migrated(const std::string& path) {
    auto opened = state::DbPool::open(path);
    if (!opened) throw std::runtime_error(opened.error());
    auto r = (*opened)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
    if (!r) throw std::runtime_error(r.error());
    return *opened;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path());
        auto opened = state::DbPool::open(home / "state.db");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
        auto r = db->with_conn([](db::Conn& c) { return state::run_migrations(c); });
        ASSERT_TRUE(r) << r.error();
    }

    void sql(const std::string& batch) {
        db->with_conn([&](db::Conn& c) {
            auto r = c.exec(batch);
            ASSERT_TRUE(r) << r.error();
        });
    }

    int64_t scalar(const std::string& q) {
        return db->with_conn([&](db::Conn& c) -> int64_t {
            auto st = c.prepare(q);
            EXPECT_TRUE(st) << (st ? "" : st.error());
            if (!st) return -1;
            auto row = st->step();
            EXPECT_TRUE(row && *row) << q;
            auto v = st->i64(0);
            EXPECT_TRUE(v) << (v ? "" : v.error());
            return v ? *v : -1;
        });
    }

    TempDir home{"qmdb"};
    ScopedEnv env;
    std::shared_ptr<state::DbPool> db;
};

}  // namespace qm::test
