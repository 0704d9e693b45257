#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/attention/judge.hpp"
#include "core/base/host.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using attention::judge::Backend;

namespace {

class Judge : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("QM_JUDGE_DIR", dir / "conf");
        env.unset("QM_JUDGE_KEY_DIR");
        env.unset("QM_JUDGE_BACKEND");
    }
    std::string keys() { return dir / "conf/keys"; }
    mode_t mode_of(const std::string& p) {
        struct stat st{};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    bool key_set(Backend b) {
        auto s = attention::judge::status_json();
        for (const auto& e : s.backends)
            if (e.name == attention::judge::id(b)) return e.key_set;
        return false;
    }
    test::TempDir dir;
    test::ScopedEnv env;
};

}  // namespace

TEST_F(Judge, StatusStartsAtNoneAndWritesInOrder) {
    EXPECT_EQ(attention::judge::backend(), Backend::none);
    EXPECT_EQ(
        json::dump(attention::judge::to_json(attention::judge::status_json())),
        R"({"backend":"none","backends":[)"
        R"({"name":"none","label":"On )" + std::string(host::words.machine) +
            R"( only: nothing is sent anywhere","takes_key":false,"key_set":false,"active":true},)"
        R"({"name":"kiv","label":"Vantorel Kiv, with your own Vantorel key","takes_key":true,"key_set":false,"active":false},)"
        R"({"name":"haiku","label":"Claude Haiku via the Anthropic API, with your own API key","takes_key":true,"key_set":false,"active":false},)"
        R"({"name":"deepseek","label":"DeepSeek, with your own DeepSeek key","takes_key":true,"key_set":false,"active":false},)"
        R"({"name":"claude-cli","label":"Claude Code's `claude -p`, which uses your Claude subscription","takes_key":false,"key_set":false,"active":false}]})");
}

TEST_F(Judge, BackendInForce) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> env;
        Backend want;
    } cases[] = {
        {" haiku \n", std::nullopt, Backend::haiku},
        {"Haiku\n", std::nullopt, Backend::none},
        {"claude-cli", std::nullopt, Backend::claude_cli},
        {"kiv\n", "deepseek", Backend::deepseek},
        {"kiv\n", "nonsense", Backend::none},
        {"kiv\n", "", Backend::kiv},  // empty counts as unset
        {"\xff\xfe", std::nullopt, Backend::none},
    };
    for (const auto& c : cases) {
        if (c.file) test::write_file(dir / "conf/judge-backend", *c.file);
        if (c.env) env.set("QM_JUDGE_BACKEND", *c.env);
        else env.unset("QM_JUDGE_BACKEND");
        EXPECT_EQ(attention::judge::backend(), c.want) << c.file.value_or("-") << " / " << c.env.value_or("-");
    }
    EXPECT_EQ(attention::judge::parse("  deepseek\t"), Backend::deepseek);
    EXPECT_EQ(attention::judge::parse("none "), Backend::none);
    EXPECT_EQ(attention::judge::parse("NONE"), std::nullopt);
}

TEST_F(Judge, ChoosingABackendReplacesTheFile) {
    for (Backend b : attention::judge::all_backends) {
        ASSERT_TRUE(attention::judge::set_backend(b));
        EXPECT_EQ(test::read_file(dir / "conf/judge-backend"), std::string(attention::judge::id(b)) + "\n");
        EXPECT_EQ(attention::judge::backend(), b);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "conf/judge-backend.tmp"));
    env.set("QM_JUDGE_BACKEND", "kiv");  // the variable outranks the stored choice
    ASSERT_TRUE(attention::judge::set_backend(Backend::haiku));
    EXPECT_EQ(attention::judge::status_json().backend, "kiv");

    test::write_file(dir / "file", "x");
    env.set("QM_JUDGE_DIR", dir / "file/sub");
    auto r = attention::judge::set_backend(Backend::none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "file/sub" + ": Not a directory (os error 20)");
}

TEST_F(Judge, KeyRule) {
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {"sk-ant-abc_123.~!", true},
        {std::string(512, 'k'), true},
        {"  \n sk-123 \r\n", true},
        {std::string(513, 'k'), false},
        {"", false},
        {"  \n ", false},
        {"sk 123", false},
        {"sk\"123", false},
        {"sk\\123", false},
        {"sk\x7f", false},
        {"sk\xc3\xa9", false},
        {"line\nline", false},
    };
    for (const auto& c : cases) {
        auto r = attention::judge::set_key(Backend::haiku, c.key);
        EXPECT_EQ(bool(r), c.ok) << '"' << c.key << '"';
        if (!r) {
            EXPECT_EQ(r.error(), "that does not look like a key: one line, no spaces or quotes");
        }
    }
    EXPECT_EQ(attention::judge::read_key(Backend::haiku), "sk-123");
    EXPECT_EQ(test::read_file(keys() + "/haiku"), "sk-123");
}

TEST_F(Judge, KeysThatAreNotTakenAndClearing) {
    for (Backend b : {Backend::none, Backend::claude_cli}) {
        auto r = attention::judge::set_key(b, "sk-123");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string(attention::judge::id(b)) + " takes no key");
        EXPECT_EQ(attention::judge::read_key(b), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(keys()));

    ASSERT_TRUE(attention::judge::set_key(Backend::kiv, "kiv-key"));
    EXPECT_TRUE(key_set(Backend::kiv));
    EXPECT_FALSE(key_set(Backend::haiku));
    ASSERT_TRUE(attention::judge::clear_key(Backend::kiv));
    EXPECT_FALSE(key_set(Backend::kiv));
    EXPECT_TRUE(attention::judge::clear_key(Backend::kiv));
    EXPECT_TRUE(attention::judge::clear_key(Backend::none));

    std::filesystem::create_directories(keys() + "/deepseek/inner");  // a folder cannot be unlinked
    auto r = attention::judge::clear_key(Backend::deepseek);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST_F(Judge, KeyFilesEditedByHand) {
    std::filesystem::create_directories(keys());
    struct Case {
        std::string file;
        bool valid;
    } cases[] = {
        {"sk-123\n", true},
        {"sk 123\n", false},
        {"sk-123" + std::string(4000, '\n'), true},
        {"sk-123" + std::string(4091, '\n'), false},  // 4097 bytes
        {"", false},
    };
    for (const auto& c : cases) {
        test::write_file(keys() + "/deepseek", c.file, 0600);
        EXPECT_EQ(attention::judge::read_key(Backend::deepseek).has_value(), c.valid) << c.file.size();
        EXPECT_EQ(key_set(Backend::deepseek), c.valid) << c.file.size();
    }
}

TEST_F(Judge, KeyFilesArePrivateWhateverTheUmask) {
    mode_t old = ::umask(0);
    env.set("QM_JUDGE_KEY_DIR", dir / "deep/keys");
    // A temp file left behind by an earlier write, readable by all.
    std::filesystem::create_directories(dir / "deep/keys");
    ::chmod((dir / "deep/keys").c_str(), 0755);
    test::write_file(dir / "deep/keys/.haiku.tmp", "old", 0666);
    auto r = attention::judge::set_key(Backend::haiku, "sk-secret-1");
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode_of(dir / "deep/keys"), 0700u);
    EXPECT_EQ(mode_of(dir / "deep/keys/haiku"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "deep/keys/.haiku.tmp"));
    EXPECT_EQ(attention::judge::read_key(Backend::haiku), "sk-secret-1");
}

TEST_F(Judge, KeyFolderMustBePrivateAndErrorsNeverShowTheKey) {
    std::string secret = "sk-never-shown";
    // A link where the key folder should be.
    std::filesystem::create_directories(dir / "real");
    ::chmod((dir / "real").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    env.set("QM_JUDGE_KEY_DIR", dir / "linked");
    auto r = attention::judge::set_key(Backend::kiv, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "linked" + ": key folder is not private");
    EXPECT_FALSE(std::filesystem::exists(dir / "real/kiv"));

    if (::geteuid() == 0) {  // a folder owned by somebody else
        std::filesystem::create_directories(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        env.set("QM_JUDGE_KEY_DIR", dir / "theirs");
        r = attention::judge::set_key(Backend::kiv, secret);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), dir / "theirs" + ": key folder is not private");
    }

    // A temp name that is a link is refused, not followed.
    env.set("QM_JUDGE_KEY_DIR", dir / "keys2");
    std::filesystem::create_directories(dir / "keys2");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "keys2/.kiv.tmp");
    r = attention::judge::set_key(Backend::kiv, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "keys2/.kiv.tmp" + ": Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    std::filesystem::remove(dir / "keys2/.kiv.tmp");

    // The rename fails onto a folder; the text names the file, never the key.
    std::filesystem::create_directories(dir / "keys2/kiv/inner");
    r = attention::judge::set_key(Backend::kiv, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "keys2/kiv" + ": Is a directory (os error 21)");
    EXPECT_EQ(r.error().find(secret), std::string::npos);
    EXPECT_EQ(json::dump(attention::judge::to_json(attention::judge::status_json())).find(secret), std::string::npos);
}

TEST_F(Judge, DefaultFolders) {
    env.unset("QM_JUDGE_DIR");
    env.set("HOME", dir.path());
    EXPECT_EQ(attention::judge::config_dir(), dir / "Library/Application Support/quiltmark");
    EXPECT_EQ(attention::judge::key_dir(), dir / "Library/Application Support/quiltmark/keys");
    env.set("QM_JUDGE_DIR", "");
    env.set("QM_JUDGE_KEY_DIR", "");
    EXPECT_EQ(attention::judge::key_dir(), dir / "Library/Application Support/quiltmark/keys");
    env.set("QM_JUDGE_KEY_DIR", dir / "k");
    EXPECT_EQ(attention::judge::key_dir(), dir / "k");
}

TEST_F(Judge, PlantedLinksAndFifosAreNotKeys) {
    // A stuck read would end the test here rather than hang the run.
    ::alarm(30);
    std::filesystem::create_directories(keys());
    test::write_file(dir / "elsewhere", "sk-not-a-key-file\n", 0600);
    std::filesystem::create_symlink(dir / "elsewhere", keys() + "/haiku");
    ASSERT_EQ(::mkfifo((keys() + "/kiv").c_str(), 0600), 0);
    EXPECT_EQ(attention::judge::read_key(Backend::haiku), std::nullopt);
    EXPECT_EQ(attention::judge::read_key(Backend::kiv), std::nullopt);
    EXPECT_FALSE(key_set(Backend::haiku));
    EXPECT_FALSE(key_set(Backend::kiv));
    ::alarm(0);
}
