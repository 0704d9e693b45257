// labels: unit
// wrap: renameat2 rename mkdtemp curl_easy_setopt
// The updater's calls made to fail, one at a time and from one on: the
// bundle swap (with and without a file system that can exchange two
// folders) and every libcurl option the transfer relies on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <curl/curl.h>

#include "core/base/text.hpp"
#include "core/update/bundle.hpp"
#include "core/update/fetch.hpp"
#include "tests/update/fixtures.hpp"

using namespace qm;

namespace {

// Counts the calls made while armed; fails the k-th (and, `onwards`, every
// later one). `no_exchange` stands for a file system that cannot swap two
// folders: an answer of the file system, not a fault, so it is not counted.
struct Faults {
    bool armed = false;
    int k = 0;
    bool onwards = false;
    bool no_exchange = false;
    int calls = 0;
    bool failed = false;

    bool fail_now() {
        if (!armed) return false;
        ++calls;
        bool now = calls == k || (onwards && calls > k);
        failed = failed || now;
        return now;
    }
} faults;

}  // namespace

extern "C" {
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __real_rename(const char*, const char*);
char* __real_mkdtemp(char*);
CURLcode __real_curl_easy_setopt(CURL*, CURLoption, ...);

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (faults.armed && faults.no_exchange && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    if (faults.fail_now()) {
        errno = EIO;
        return -1;
    }
    return __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __wrap_rename(const char* from, const char* to) {
    if (faults.fail_now()) {
        errno = EIO;
        return -1;
    }
    return __real_rename(from, to);
}
char* __wrap_mkdtemp(char* tmpl) {
    if (faults.fail_now()) {
        errno = ENOSPC;
        return nullptr;
    }
    return __real_mkdtemp(tmpl);
}

// The option's value is passed on as the type its number says it has.
CURLcode __wrap_curl_easy_setopt(CURL* c, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (faults.fail_now())
        rc = CURLE_UNKNOWN_OPTION;
    else if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = __real_curl_easy_setopt(c, option, va_arg(ap, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        rc = __real_curl_easy_setopt(c, option, va_arg(ap, curl_off_t));
    else
        rc = __real_curl_easy_setopt(c, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}
}

TEST(UpdateFaults, TheBundleIsNeverLost) {
    std::string package = test::tar_gz(test::bundle_entries("0.2.0"));
    for (bool no_exchange : {false, true}) {
        for (bool onwards : {false, true}) {
            test::TempDir apps{"qma"};
            auto bundle = test::make_bundle(apps.path(), "0.1.0");
            const auto before = test::snapshot(bundle);
            for (int k = 1;; ++k) {
                std::string what = std::string(no_exchange ? "two renames" : "exchange") +
                                   (onwards ? ", failing from call " : ", failing call ") + std::to_string(k);
                auto pkg = test::package(package);
                faults = {true, k, onwards, no_exchange};
                auto r = update::replace_bundle(pkg.fd, bundle, "0.2.0");
                faults.armed = false;
                if (!faults.failed) {
                    // Every call made, none failed: the new bundle is in.
                    ASSERT_TRUE(r) << what << ": " << r.error();
                    EXPECT_GT(k, no_exchange ? 3 : 2) << what;
                    EXPECT_EQ(*update::bundle_version(bundle), "0.2.0") << what;
                    EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"}) << what;
                    break;
                }
                ASSERT_FALSE(r) << what;
                if (r.error().find("; it is kept in ") != std::string::npos) {
                    // Both the move in and the move back failed: the old bundle
                    // waits beside the empty place until the next start.
                    EXPECT_FALSE(std::filesystem::exists(bundle)) << what;
                    EXPECT_TRUE(r.error().starts_with("could not move the new quiltmark.app in place: ")) << r.error();
                    auto restored = update::restore_bundle(bundle);
                    ASSERT_TRUE(restored && *restored) << what;
                    EXPECT_TRUE(restored.value()->starts_with("an update was interrupted: " + bundle + " was put back from "))
                        << **restored;
                }
                EXPECT_EQ(test::snapshot(bundle), before) << what << ": " << r.error();
                EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"}) << what;
                ASSERT_LT(k, 10) << what;
            }
        }
    }
}

TEST(UpdateFaults, AFailedSwapSaysWhatBecameOfTheOldBundle) {
    test::TempDir apps{"qma"};
    auto bundle = test::make_bundle(apps.path(), "0.1.0");
    auto pkg = test::package(test::tar_gz(test::bundle_entries("0.2.0")));
    // Without an exchange: mkdtemp, the move aside, the move in (failing), the move back.
    faults = {true, 3, false, true};
    auto r = update::replace_bundle(pkg.fd, bundle, "0.2.0");
    faults.armed = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not move the new quiltmark.app in place: " + os_error(EIO) + "; the old one is back in place");
    EXPECT_EQ(*update::bundle_version(bundle), "0.1.0");

    faults = {true, 3, true, true};
    r = update::replace_bundle(pkg.fd, bundle, "0.2.0");
    faults.armed = false;
    ASSERT_FALSE(r);
    auto kept = r.error().substr(r.error().rfind(' ') + 1);
    EXPECT_EQ(r.error(), "could not move the new quiltmark.app in place: " + os_error(EIO) + "; nor put the old one back: " +
                             os_error(EIO) + "; it is kept in " + kept);
    EXPECT_EQ(*update::bundle_version(kept), "0.1.0");
    // The next install's clean-up would find no bundle; it never gets to
    // delete the only copy.
    auto again = update::replace_bundle(pkg.fd, bundle, "0.2.0");
    ASSERT_FALSE(again);
    EXPECT_EQ(*update::bundle_version(kept), "0.1.0");
}

TEST(UpdateFaults, ALimitLibcurlRefusesEndsTheTransferUnmade) {
    test::Certificate cert;
    test::HttpsServer server{cert};
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
    server.start();
    update::Limits limits;
    for (int k = 1;; ++k) {
        faults = {true, k, false, false};
        auto r = update::get(server.url("/x"), limits, cert.cert);
        faults.armed = false;
        if (!faults.failed) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->body, "body");
            EXPECT_EQ(server.hits("/x"), 1);
            EXPECT_GT(k, 10);
            break;
        }
        ASSERT_FALSE(r) << "option " << k;
        EXPECT_TRUE(r.error().starts_with(server.url("/x") + ": libcurl refused CURLOPT_")) << r.error();
        EXPECT_EQ(server.hits("/x"), 0) << r.error();
        ASSERT_LT(k, 40);
    }
}
