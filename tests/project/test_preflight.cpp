/*
 * Checks the project preflight helpers against fixed inputs: the repository slug, home expansion,
 * the report's JSON form, and the readers for the preflight and create-remote requests. Each table
 * test runs the helper over every pair and streams the input on failure, so the failing case is
 * named. The request readers take an already parsed JSON value, so each case is parsed first and
 * that parse is expected to succeed before reading.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/project/preflight.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::project::preflight;

TEST(Preflight, SlugMakesARepositoryName) {
    // Characters other than lowercase letters and digits fold into single hyphens, and the ends
    // are trimmed. An input that leaves nothing falls back to the fixed default name, and 100 'a's
    // are cut to 64.
    const std::pair<std::string, std::string> cases[] = {
        {"My Project!!", "my-project"},
        {"--a--b--", "a-b"},
        {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
        {"!!!", "quiltmark-project"},
        {"", "quiltmark-project"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "-b", std::string(63, 'a')},  // cut at 64, then the dangling "-" goes
        {"Caf\xC3\xA9 \xE2\x80\x94 Bar 2", "caf-bar-2"},
        {"owner/repo.name", "owner-repo-name"},
        {"-rf", "rf"},  // never begins like a flag
        {"\xff\xfe" "x", "x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(slug(in), want) << in;
}

TEST(Preflight, ExpandHome) {
    test::ScopedEnv env;
    env.set("HOME", "/h/me");
    // Only a bare "~" or a leading "~/" is replaced. "~x", a tilde later in the path and one after
    // a space all stay as written, and an empty path stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/h/me"},        {"~/", "/h/me/"},   {"~/code/x", "/h/me/code/x"}, {"~x", "~x"},
        {"/a/~/b", "/a/~/b"}, {"", ""},           {"rel/~", "rel/~"},          {" ~", " ~"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(expand_home(in), want) << in;

    // A HOME holding a byte that cannot start UTF-8, or no HOME at all, leaves the path untouched
    // rather than half-expanded.
    env.set("HOME", "/h/\xff");
    EXPECT_EQ(expand_home("~/x"), "~/x");
    env.unset("HOME");
    EXPECT_EQ(expand_home("~"), "~");
    EXPECT_EQ(expand_home("~/x"), "~/x");
}

TEST(Preflight, NoWorkingDirectoryIsOneSkippedStep) {
    // An absent, empty or whitespace-only directory is treated alike in each case. The report
    // holds one skipped cwd step, an empty cwd, no remote need and a null remote_url, despite the
    // name and spec given.
    for (std::optional<std::string> cwd : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t\n ")}) {
        auto r = run_preflight({cwd, "proj", std::string("spec")});
        EXPECT_EQ(json::dump(to_json(r)),
                  R"({"cwd":"","steps":[{"step":"cwd","outcome":"skipped","detail":"workspace has no working directory"}],)"
                  R"("needs_remote":false,"suggested_repo":"","remote_url":null})");
    }
}

TEST(Preflight, ReportIsWrittenInFieldOrder) {
    PreflightReport r;
    r.cwd = "/p/\xc3\xa9t\xc3\xa9";
    r.steps = {{"git_init", Outcome::done, "initialized repo"},
               {"standards", Outcome::failed, "copy commit-msg: \"x\"\t"},
               {"remote", Outcome::skipped, "origin → git@h:o/r.git"}};
    r.needs_remote = true;
    r.suggested_repo = "p";
    r.remote_url = "git@h:o/r.git";
    // Keys come out in the struct's field order. Non-ASCII text passes through unescaped, while
    // quotes and tabs in a detail are escaped.
    EXPECT_EQ(json::dump(to_json(r)),
              "{\"cwd\":\"/p/\xc3\xa9t\xc3\xa9\",\"steps\":["
              "{\"step\":\"git_init\",\"outcome\":\"done\",\"detail\":\"initialized repo\"},"
              "{\"step\":\"standards\",\"outcome\":\"failed\",\"detail\":\"copy commit-msg: \\\"x\\\"\\t\"},"
              "{\"step\":\"remote\",\"outcome\":\"skipped\",\"detail\":\"origin \xe2\x86\x92 git@h:o/r.git\"}],"
              "\"needs_remote\":true,\"suggested_repo\":\"p\",\"remote_url\":\"git@h:o/r.git\"}");
}

TEST(Preflight, ReadsPreflightRequest) {
    auto read = [](const char* text) {
        auto v = json::parse(text);
        EXPECT_TRUE(v) << text;
        return read_preflight_request(*v);
    };
    // The unknown "kind" key is ignored rather than rejected.
    auto full = read(R"({"cwd":"~/p","name":"P","spec_folder":"docs","kind":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->cwd, "~/p");
    EXPECT_EQ(full->name, "P");
    EXPECT_EQ(full->spec_folder, "docs");

    auto minimal = read(R"({"name":"P"})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->cwd);
    EXPECT_FALSE(minimal->spec_folder);
    // A null cwd or spec_folder reads the same as a missing one.
    auto nulls = read(R"({"cwd":null,"name":"P","spec_folder":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->cwd);

    // The array form is positional (cwd, name, spec_folder) and needs all three elements, even
    // where the object form lets keys be left out.
    auto arr = read(R"([null,"P","s"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->name, "P");
    EXPECT_EQ(arr->spec_folder, "s");

    const std::pair<const char*, const char*> errors[] = {
        {R"({"cwd":"/p"})", "missing field `name`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"P","cwd":true})", "invalid type: boolean `true`, expected a string"},
        // Values are checked in the order the object gives them, before any missing key.
        {R"({"spec_folder":1})", "invalid type: integer `1`, expected a string"},
        {R"({"spec_folder":[],"name":5})", "invalid type: sequence, expected a string"},
        {R"(["/p",5,7])", "invalid type: integer `5`, expected a string"},
        {R"(["/p","P"])", "invalid length 2, expected struct PreflightRequest with 3 elements"},
        {R"(["/p","P",null,1])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct PreflightRequest"},
        {"null", "invalid type: null, expected struct PreflightRequest"},
    };
    // ASSERT_FALSE stops at the first case that wrongly succeeds, so error() is only read on a
    // failed result.
    for (const auto& [text, want] : errors) {
        auto r = read(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), want);
    }
}

TEST(Preflight, ReadsCreateRemoteRequest) {
    auto read = [](const char* text) {
        auto v = json::parse(text);
        EXPECT_TRUE(v) << text;
        return read_create_remote_request(*v);
    };
    auto priv = read(R"({"cwd":"/p","repo":"r"})");
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->cwd, "/p");
    EXPECT_EQ(priv->repo, "r");
    // public defaults to false when the key is absent, and the order of keys in the object does
    // not matter.
    EXPECT_FALSE(priv->public_);
    auto pub = read(R"({"public":true,"repo":"r","cwd":"/p"})");
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->public_);
    // Unlike the preflight request, a two-element array is accepted here, with public left false;
    // four elements are still too many.
    auto arr = read(R"(["/p","r"])");
    ASSERT_TRUE(arr);
    EXPECT_FALSE(arr->public_);

    // A null is not taken as absent here and is refused for both public and cwd. With repo 2 and
    // cwd 3, repo is reported because it comes first in the object.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"repo":"r"})", "missing field `cwd`"},
        {R"({"cwd":"/p"})", "missing field `repo`"},
        {R"({"cwd":"/p","repo":"r","public":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"cwd":"/p","repo":"r","public":null})", "invalid type: null, expected a boolean"},
        {R"({"cwd":null,"repo":"r"})", "invalid type: null, expected a string"},
        {R"({"public":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"repo":2,"cwd":3})", "invalid type: integer `2`, expected a string"},
        {R"(["/p"])", "invalid length 1, expected struct CreateRemoteRequest with 3 elements"},
        {R"(["/p","r",false,1])", "invalid length 4, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct CreateRemoteRequest"},
    };
    for (const auto& [text, want] : errors) {
        auto r = read(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), want);
    }
}
