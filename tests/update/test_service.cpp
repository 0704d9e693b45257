// The update service over loopback HTTPS, with a certificate only this test
// trusts: the manifest and package fetched, what the host answers instead
// (204, 404, a stall, too much, a redirect to http), and certificates that
// are not trusted.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "core/base/json.hpp"
#include "core/update/update.hpp"
#include "tests/update/fixtures.hpp"

using namespace qm;

namespace {

// Made on first use and never deleted, so every test, its server and its updater share one
// certificate that lives until the process ends.
const test::Certificate& certificate() {
    static const test::Certificate* c = new test::Certificate;
    return *c;
}

struct Service : ::testing::Test {
    // Members are set up in declaration order. apps must come before bundle, which is made inside
    // that folder, and the certificate is ready before server uses it.
    test::TempDir apps{"qma"};
    std::string bundle = test::make_bundle(apps.path(), "0.1.0");
    test::SigningKey key;
    test::HttpsServer server{certificate()};
    std::string package = test::tar_gz(test::bundle_entries("0.2.0"));
    // The package name carries the platform, matching the platform key under which the manifest
    // lists the package.
    std::string file = "quiltmark-0.2.0-" + std::string(update::platform) + ".tar.gz";

    // The package's address names the server's port, known once it runs.
    void serve_manifest(const std::string& version, const std::string& signature) {
        // version and signature are copied into the handler, because it runs long after this call
        // returns. server.url is read on each request, when the port is known. json::dump quotes
        // and escapes the multi-line signature.
        server.routes().Get("/updates/latest.json", [=, this](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version":")" + version + R"(","packages":{")" + update::platform + R"(":{"url":")" +
                                server.url("/pkg/" + file) + R"(","signature":)" + json::dump(signature) + "}}}",
                            "application/json");
        });
    }
    void serve_package() {
        server.routes().Get("/pkg/" + file, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/gzip");
        });
    }
    // An empty ca means the test's own certificate. The one-second stall limits let the stall case
    // fail quickly.
    update::Updater updater(std::string ca = {}) {
        update::Config c;
        c.host = server.host();
        c.public_key = key.setting();
        c.current_version = "0.1.0";
        c.bundle = bundle;
        c.ca_file = ca.empty() ? certificate().cert : ca;
        c.manifest_limits.stall_seconds = 1;
        c.package_limits.stall_seconds = 1;
        auto u = update::make_updater(c);
        EXPECT_TRUE(u) << u.error();
        return *u;
    }
    // The trusted comment that the package signature carries, with its fields separated by tabs.
    std::string trusted(const std::string& version) { return "timestamp:1\tfile:" + file + "\tversion:" + version; }
};

}  // namespace

// The steps run in the order the updater needs. check finds the offer, download gives a file
// descriptor, verify checks the signature from that descriptor, and install swaps the bundle from
// the same descriptor.
TEST_F(Service, ChecksDownloadsVerifiesAndInstalls) {
    serve_manifest("0.2.0", key.sign(package, trusted("0.2.0")));
    serve_package();
    server.start();
    auto u = updater();
    // The manifest's address is built from the configured host and the path /updates/latest.json.
    EXPECT_EQ(u.manifest_url, "https://" + server.host() + "/updates/latest.json");

    auto offered = update::check(u);
    // check gives either an error, an empty answer when nothing is newer, or the offered update.
    // Both levels must hold here.
    ASSERT_TRUE(offered && *offered) << (offered ? "none" : offered.error());
    EXPECT_EQ((*offered)->version, "0.2.0");
    EXPECT_EQ((*offered)->file_name, file);
    auto bytes = update::download(u, **offered);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(test::contents(bytes->fd), package);
    // On the bundle's disk, with no name: nothing to leave behind.
    EXPECT_EQ(test::names_in(apps.path()), std::vector<std::string>{"quiltmark.app"});
    auto ok = update::verify(u, **offered, bytes->fd);
    ASSERT_TRUE(ok) << ok.error();
    auto installed = update::install(u, **offered, bytes->fd);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*update::bundle_version(bundle), "0.2.0");
}

TEST_F(Service, ALargePackageNeverSitsInMemory) {
    // 96 MiB, sent block by block as the same random MiB over and over.
    std::string block(1u << 20, '\0');
    // One random MiB that the server sends again and again, so 96 MiB go out while only 1 MiB is
    // held.
    randombytes_buf(block.data(), block.size());
    const size_t blocks = 96;
    const std::string name = "big-" + std::string(update::platform) + ".tar.gz";
    server.routes().Get("/pkg/" + name, [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(block.size() * blocks, "application/gzip",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Maps any offset into the block and writes no further than
                                     // the block's end. For example, an offset of 1.5 MiB gives at
                                     // = 0.5 MiB, and at most 0.5 MiB is written before the next
                                     // call resumes at the next block boundary.
                                     size_t at = offset % block.size();
                                     return sink.write(block.data() + at, std::min(length, block.size() - at));
                                 });
    });
    server.start();
    crypto_generichash_state state;
    unsigned char hash[64];
    // Hashes the 96 blocks in the order they are sent. This gives the 64-byte hash that sign_hash
    // signs, without ever building the 96 MiB string.
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    for (size_t i = 0; i < blocks; ++i)
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
    crypto_generichash_final(&state, hash, sizeof hash);
    update::Update up{"0.2.0", server.url("/pkg/" + name),
                      key.sign_hash(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash),
                                    "file:" + name + " version:0.2.0"),
                      name};
    auto u = updater();

    // ru_maxrss is the peak resident size, in KiB on Linux. It is a high-water mark, so the
    // difference shows how far the peak rose during download and verify.
    auto peak_kib = [] {
        struct rusage ru {};
        ::getrusage(RUSAGE_SELF, &ru);
        return ru.ru_maxrss;
    };
    long before = peak_kib();
    auto fd = update::download(u, up);
    ASSERT_TRUE(fd) << fd.error();
    auto ok = update::verify(u, up, fd->fd);
    ASSERT_TRUE(ok) << ok.error();
    // Far less than the package: it went to the disk and was hashed from there.
    if (!test::address_sanitizer) {
        // The peak may rise by less than 32 MiB for a 96 MiB package. This is checked only when
        // not built with AddressSanitizer.
        EXPECT_LT(peak_kib() - before, 32 * 1024);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd->fd, &st), 0);
    // The whole stream reached the file: 96 blocks of 1 MiB.
    EXPECT_EQ(static_cast<size_t>(st.st_size), block.size() * blocks);
}

TEST_F(Service, WhatTheHostAnswersInstead) {
    // A route of its own under /204, so only the copied updater below, whose manifest address
    // points there, gets the empty answer.
    server.routes().Get("/204/updates/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.stall("/stall");
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2u << 20, 'x'), "application/json");
    });
    server.routes().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:9/updates/latest.json");
    });
    server.routes().Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/pkg/" + file));
    });
    serve_package();
    server.start();
    auto u = updater();

    // 204 No Content: nothing newer. Any other status but 200 is a failed check.
    auto u204 = u;
    u204.manifest_url = server.url("/204/updates/latest.json");
    auto none = update::check(u204);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // The fixture's updater asks for /updates/latest.json, which no route serves in this test,
    // hence the 404.
    auto missing = update::check(u);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "update check failed with status: 404");

    auto package_at = [&](const std::string& path) {
        // The signature is left empty because download only fetches; it does not check the
        // signature.
        return update::download(u, update::Update{"0.2.0", server.url(path), "", file});
    };
    auto r404 = package_at("/nothing-here.tar.gz");
    ASSERT_FALSE(r404);
    EXPECT_EQ(r404.error(), "Download request failed with status: 404");

    auto stalled = package_at("/stall");
    ASSERT_FALSE(stalled);
    // The stall route sends nothing in time, so with the one-second stall limit the download gives
    // up with "too slow".
    EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();

    auto capped = u;
    // A 1 MiB cap against the 2 MiB body of /big. The error states the cap in bytes: 1u << 20 =
    // 1048576.
    capped.config.package_limits.max_bytes = 1u << 20;
    auto big = update::download(capped, update::Update{"0.2.0", server.url("/big"), "", "big"});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), server.url("/big") + ": larger than 1048576 bytes");

    auto down = package_at("/to-http");
    ASSERT_FALSE(down);
    // The redirect to http is refused, and the error starts with the address first asked for, not
    // the one redirected to.
    EXPECT_EQ(down.error().rfind(server.url("/to-http") + ": ", 0), 0u) << down.error();
    // A redirect to another https address on the same server is followed and yields the package.
    auto followed = package_at("/to-https");
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(test::contents(followed->fd), package);

    // A plain http address is refused because of its scheme, as the error says.
    auto plain = update::download(u, update::Update{"0.2.0", "http://127.0.0.1:9/x.tar.gz", "", "x.tar.gz"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "http://127.0.0.1:9/x.tar.gz: not an https address");
}

TEST_F(Service, OnlyTrustedCertificates) {
    serve_package();
    server.start();
    // The system's roots do not know the test's certificate; nor does another CA file.
    test::Certificate stranger;
    // Neither the system's CA bundle nor the CA file of another test certificate may accept this
    // server.
    for (std::string ca : {std::string("/etc/ssl/certs/ca-certificates.crt"), stranger.cert}) {
        auto u = updater(ca);
        auto r = update::download(u, update::Update{"0.2.0", server.url("/pkg/" + file), "", file});
        ASSERT_FALSE(r) << ca;
        // Only the word "certificate" is required, so the exact TLS error text may vary.
        EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
    }
}

// One good config is made first, and each case below changes a copy of it.
TEST(UpdateConfig, WhatMakesNoUpdater) {
    test::SigningKey key;
    update::Config good;
    good.host = "updates.example.com";
    good.public_key = key.setting();
    good.current_version = "0.1.0";
    good.bundle = "/Applications/quiltmark.app";
    ASSERT_TRUE(update::make_updater(good));
    struct Case {
        const char* what;
        update::Config c;
        const char* error;
    };
    // Copies good and applies the change, so each case differs from it only in that field.
    auto with = [&](auto change) {
        auto c = good;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"no host", with([](auto& c) { c.host = ""; }), "updater: no update host configured"},
        {"a path in the host", with([](auto& c) { c.host = "evil.example/x"; }), "updater: invalid update host evil.example/x"},
        {"no bundle", with([](auto& c) { c.bundle = ""; }), "updater: no application bundle to update"},
        {"no key", with([](auto& c) { c.public_key = ""; }), "updater: public key: "},
        {"bad version", with([](auto& c) { c.current_version = "dev"; }), "updater: running version \"dev\" is not a version"},
    };
    for (const auto& c : cases) {
        auto r = update::make_updater(c.c);
        ASSERT_FALSE(r) << c.what;
        // Prefix comparison: in the "no key" case, the key parser's detail follows "updater:
        // public key: ".
        EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.what << ": " << r.error();
    }
}
