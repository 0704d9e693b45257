#pragma once
// What the updater's tests make for themselves: a minisign key pair and
// signatures in both forms, gzip-compressed tar packages (hostile ones
// included), bundles on disk compared byte for byte, and a loopback HTTPS
// server whose self-signed certificate only the test trusts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "tests/support/snapshot.hpp"
#include "tests/support/testenv.hpp"

namespace qm::test {

// Line n (from 0) of a text.
inline std::string split_line(const std::string& text, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair made here, and signatures as minisign writes them.
struct SigningKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};

    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    std::string id_hex() const {
        char buf[17];
        for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
        return buf;
    }
    // The public-key file.
    std::string public_file() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id.data()), 8);
        raw.append(reinterpret_cast<const char*>(pk.data()), 32);
        return "untrusted comment: minisign public key " + id_hex() + "\n" + base64(raw) + "\n";
    }
    // The key as the build carries it.
    std::string setting() const { return base64(public_file()); }

    std::string detached(std::string_view message) const {
        std::string sig(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
        return sig;
    }
    // A signature file: "ED" signs the BLAKE2b-512 hash, legacy "Ed" the message.
    std::string sign(std::string_view message, const std::string& trusted, bool prehash = true) const {
        if (!prehash) return signature_file("Ed", detached(message), trusted);
        unsigned char hash[64];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        return sign_hash(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), trusted);
    }
    // The prehashed form from the message's BLAKE2b-512 hash, for messages never held whole.
    std::string sign_hash(std::string_view hash, const std::string& trusted) const {
        return signature_file("ED", detached(hash), trusted);
    }
    std::string signature_file(std::string line, const std::string& sig, const std::string& trusted) const {
        line.append(reinterpret_cast<const char*>(id.data()), 8);
        line += sig;
        return "untrusted comment: signature from the test\n" + base64(line) + "\ntrusted comment: " + trusted +
               "\n" + base64(detached(sig + trusted)) + "\n";
    }
};

// A package as the updater holds it: an open file with these bytes.
inline files::Fd package(std::string_view bytes) {
    files::Fd fd(::memfd_create("package", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(files::write_all(fd.fd, bytes), 0);
    return fd;
}
// Everything an open file holds, whatever its offset.
inline std::string contents(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
}

// One entry of a package.
struct Entry {
    enum Kind { file, dir, link, hardlink, fifo } kind = file;
    std::string path;
    std::string data;  // file contents, or the target of a link
    unsigned mode = 0644;
};

// A gzip-compressed pax tar of the entries, in order.
inline std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // No time in the gzip header: the same entries always make the same
    // bytes, so a package and its signature can be built apart.
    archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the gzip stream
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.path.c_str());
        archive_entry_set_perm(ae, e.mode);
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
            case Entry::link:
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_symlink(ae, e.data.c_str());
                break;
            case Entry::hardlink:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_hardlink(ae, e.data.c_str());
                break;
            case Entry::fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
        }
        archive_write_header(a, ae);
        if (e.kind == Entry::file) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline std::string plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

// The entries of a well-formed bundle of that version.
inline std::vector<Entry> bundle_entries(const std::string& version) {
    return {
        {Entry::dir, "quiltmark.app/", "", 0755},
        {Entry::dir, "quiltmark.app/Contents/", "", 0755},
        {Entry::file, "quiltmark.app/Contents/Info.plist", plist(version)},
        {Entry::dir, "quiltmark.app/Contents/MacOS/", "", 0755},
        {Entry::file, "quiltmark.app/Contents/MacOS/quiltmark", "#!/bin/sh\necho " + version + "\n", 0755},
        {Entry::dir, "quiltmark.app/Contents/Resources/", "", 0755},
        {Entry::file, "quiltmark.app/Contents/Resources/qm", "qm " + version, 0755},
        {Entry::link, "quiltmark.app/Contents/Resources/tool", "qm"},
    };
}

// The entries of a well-formed bundle of 0.2.0 whose program is `bytes`.
inline std::vector<Entry> with_program(const std::string& bytes) {
    auto e = bundle_entries("0.2.0");
    for (auto& entry : e)
        if (entry.path == "quiltmark.app/Contents/MacOS/quiltmark") entry.data = bytes;
    return e;
}

// The first bytes of a program built for another system: a 64-bit Mach-O
// executable for arm64.
inline std::string macho_arm64() {
    std::string h("\xcf\xfa\xed\xfe\x0c\x00\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00", 16);
    return h + std::string(48, '\0');
}

// Lays out a running bundle of that version under `parent`; answers its path.
inline std::string make_bundle(const std::string& parent, const std::string& version) {
    std::string b = parent + "/quiltmark.app";
    write_file(b + "/Contents/Info.plist", plist(version));
    write_file(b + "/Contents/MacOS/quiltmark", "#!/bin/sh\necho " + version + "\n", 0755);
    write_file(b + "/Contents/Resources/qm", "qm " + version, 0755);
    std::filesystem::create_symlink("qm", b + "/Contents/Resources/tool");
    return b;
}

// The names in a folder.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A self-signed certificate for 127.0.0.1, made with openssl in a temp folder.
struct Certificate {
    TempDir dir{"qmc"};
    std::string cert = dir / "cert.pem";
    std::string key = dir / "key.pem";
    Certificate() {
        int rc = 0;
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
           " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>&1",
           &rc);
        EXPECT_EQ(rc, 0) << "openssl could not make a certificate";
    }
};

// A loopback HTTPS server. Handlers are set before start(); requests are counted by path.
class HttpsServer {
public:
    explicit HttpsServer(const Certificate& c) : server_(c.cert.c_str(), c.key.c_str()) {}
    ~HttpsServer() { stop(); }
    httplib::SSLServer& routes() { return server_; }

    void start() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> l(mu_);
            ++hits_[req.path];
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ASSERT_TRUE(eventually([this] { return server_.is_running(); }));
    }
    void stop() {
        release_stalled();
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return "https://" + host() + path; }
    int hits(const std::string& path) {
        std::lock_guard<std::mutex> l(mu_);
        return hits_[path];
    }
    // A response that sends a few bytes, then nothing until the server stops.
    void stall(const std::string& path) {
        server_.Get(path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                sink.write("{", 1);
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [this] { return released_; });
                return false;
            });
        });
    }

private:
    void release_stalled() {
        {
            std::lock_guard<std::mutex> l(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, int> hits_;
};

}  // namespace qm::test
