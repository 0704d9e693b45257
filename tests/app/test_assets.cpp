// The embedded UI: lookups by path and the gzip round trip.
#include <gtest/gtest.h>

#include "app/assets.hpp"

using namespace qm;

TEST(Assets, PageIsFoundUnderItsNames) {
    auto page = assets::find("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html; charset=utf-8");
    // Each spelling must reach the same stored buffer, so the data pointers are compared rather
    // than the contents: the empty path, a missing slash, a query and a fragment all lead to the
    // page.
    for (const char* p : {"", "index.html", "/index.html", "/index.html?x=1", "/#t=ab"}) {
        auto same = assets::find(p);
        ASSERT_TRUE(same) << p;
        EXPECT_EQ(same->gz.data(), page->gz.data()) << p;
    }
    EXPECT_FALSE(assets::find("/no-such-file.js"));
    EXPECT_FALSE(assets::find("/../CMakeLists.txt"));

    auto html = assets::bytes(*page);
    ASSERT_TRUE(html);
    // The branch follows whether the UI was built into the binary; without it the page is a
    // placeholder that says so.
    if (assets::ui_built()) {
        EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
        auto js = assets::find("/app.js");
        ASSERT_TRUE(js);
        EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
        EXPECT_TRUE(assets::bytes(*js));
    } else {
        EXPECT_NE(html->find("UI not built"), std::string::npos);
    }
}

TEST(Assets, CorruptDataIsRefused) {
    assets::Asset bad{"text/plain", "not gzip at all"};
    EXPECT_FALSE(assets::bytes(bad));
    assets::Asset cut = *assets::find("/");
    // Half a gzip stream is cut mid-way, so decompressing must fail rather than hand back a
    // partial page.
    cut.gz = cut.gz.substr(0, cut.gz.size() / 2);
    EXPECT_FALSE(assets::bytes(cut));
}
