// labels: unit
// Install, the user edits a shared file, install again (and again),
// uninstall: what the user added stays and nothing of ours is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/install/apply.hpp"
#include "core/install/edit_json.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/edit_toml.hpp"
#include "core/install/manifest.hpp"
#include "core/install/uninstall.hpp"
#include "tests/support/snapshot.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
namespace fs = std::filesystem;

namespace {

const std::string fragment_file =
    std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts/dotfiles/claude-settings-fragment.json";

// How the second install differs from the first.
enum class Again { Component, Fragment };

// One file the user shares with the installer: what the first and the
// second install write into its text (empty when it is missing), and the
// user's edit in between.
struct Shared {
    std::string rel;
    Undo undo;
    std::string original;
    bool json;  // compared as JSON values; text files byte for byte
    std::function<std::string(const std::string& home, const std::string& text, Again, bool second)> ours;
    std::function<std::string(const std::string& text)> edit;
};

std::string must(Result<std::string> r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::string{};
}
std::string must(Result<std::optional<std::string>> r, const std::string& text) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r && *r ? **r : text;
}
std::string or_same(std::optional<std::string> r, const std::string& text) { return r ? *r : text; }

json::Json settings_fragment(const std::string& home, Again again, bool second) {
    auto filled = fill_home_json(test::read_file(fragment_file), home);
    auto v = json::parse(filled.value_or("{}"));
    EXPECT_TRUE(v.has_value());
    json::Json frag = v.value_or(json::Json::object());
    // An older bundle had no progress hook; the other component is worktree.
    if (again == Again::Fragment && !second) frag["hooks"].erase("PostToolUse");
    return filter_fragment(std::move(frag), {.worktree = again == Again::Component && second});
}

std::string user_json(const std::string& text, const std::function<void(json::Json&)>& change) {
    auto v = json::parse(text.empty() ? "{}" : text);
    EXPECT_TRUE(v.has_value());
    json::Json j = v.value_or(json::Json::object());
    change(j);
    return pretty(j);
}

const std::vector<Shared>& shared_files() {
    static const std::vector<Shared> files = {
        {".claude/settings.json", Undo::ClaudeSettings, R"({"model":"opus"})", true,
         [](const std::string& home, const std::string& text, Again again, bool second) {
             json::Json frag = settings_fragment(home, again, second);
             return text.empty() ? pretty(frag) : must(merge_settings_text(text, frag));
         },
         [](const std::string& text) {
             return user_json(text, [](json::Json& j) {
                 j["theme"] = "dark";
                 j["hooks"]["PreToolUse"] = json::Json::array(
                     {{{"matcher", "Bash"}, {"hooks", json::Json::array({{{"type", "command"},
                                                                          {"command", "~/bin/my-guard.sh"}}})}}});
             });
         }},
        {".claude.json", Undo::ClaudeJson, "{\n  \"numStartups\": 4\n}\n", true,
         [](const std::string& home, const std::string& text, Again again, bool second) {
             // An older bundle named qm where it used to live.
             std::string qm = again == Again::Fragment && !second ? "/opt/old/bin/qm" : home + "/.local/bin/qm";
             return must(claude_json_insert(text.empty() ? std::nullopt : std::optional<std::string_view>(text), qm),
                         text);
         },
         [](const std::string& text) {
             return user_json(text, [](json::Json& j) {
                 j["theme"] = "dark";
                 j["mcpServers"]["mine"] = {{"command", "/usr/bin/my-mcp"}};
             });
         }},
        {".codex/config.toml", Undo::CodexToml, "model = \"gpt-5\"\n", false,
         [](const std::string& home, const std::string& text, Again again, bool second) {
             std::string qm = home + "/.local/bin/qm";
             auto notify = codex_toml_insert(text, qm);
             EXPECT_TRUE(notify.has_value());
             std::string t = notify && notify->kind == NotifyEdit::Kind::Inserted ? notify->text : text;
             // The other component is mcp; an older bundle's MCP table named another qm.
             if (again == Again::Component && !second) return t;
             return must(codex_mcp_insert(t, again == Again::Fragment && !second ? "/opt/old/bin/qm" : qm), t);
         },
         [](const std::string& text) { return text + "\n[profiles.fast]\nmodel = \"o3\"\n"; }},
        // The rc's lines are fixed in the code: a newer set-up and another
        // component (completions) both add the fpath block.
        {".profile", Undo::LoginRc, "# ~/.profile: executed by the command interpreter for login shells.\n", false,
         [](const std::string&, const std::string& text, Again, bool second) {
             std::string t = or_same(login_rc_apply(text), text);
             return second ? or_same(login_rc_fpath_apply(t), t) : t;
         },
         [](const std::string& text) { return text + "export GOPATH=\"$HOME/go\"\n"; }},
        {".zprofile", Undo::LoginRc, "export EDITOR=vi\n", false,
         [](const std::string&, const std::string& text, Again, bool second) {
             std::string t = or_same(login_rc_apply(text), text);
             return second ? or_same(login_rc_fpath_apply(t), t) : t;
         },
         [](const std::string& text) { return text + "export GOPATH=\"$HOME/go\"\n"; }},
    };
    return files;
}

void install(const std::string& home, const Shared& f, Again again, bool second) {
    std::string path = home + "/" + f.rel;
    std::string text = fs::exists(path) ? test::read_file(path) : "";
    Planner p(install::io::read_entry);
    p.write(path, f.ours(home, text, again, second), std::nullopt, f.undo, "ours");
    p.mkdirs(install::io::app_data_dir(home));
    auto m = install::io::read_manifest(home);
    ASSERT_TRUE(m.has_value());
    Manifest manifest = m->value_or(Manifest{});
    auto done = commit(home, manifest, m->has_value(), {}, Services{}, p.plan.changes);
    ASSERT_TRUE(done.has_value()) << done.error().error;
}

TEST(Reinstall, UninstallKeepsWhatTheUserAddedBetweenInstalls) {
    for (const Shared& f : shared_files())
        for (bool existed : {true, false})
            for (Again again : {Again::Component, Again::Fragment})
                for (bool edited : {true, false}) {
                    SCOPED_TRACE(f.rel + (existed ? " existed" : " new") +
                                 (again == Again::Component ? ", another component" : ", a changed fragment") +
                                 (edited ? ", edited" : ", not edited"));
                    test::TempDir dir{"qmre"};
                    const std::string home = dir.path(), path = home + "/" + f.rel;
                    if (existed) test::write_file(path, f.original, 0640);
                    test::Snapshot before = test::snapshot(home);

                    install(home, f, again, false);
                    if (edited) test::write_file(path, f.edit(test::read_file(path)), 0640);
                    install(home, f, again, true);
                    // And back again, as a user trying things out does: the
                    // edit seen by the second install is not forgotten.
                    install(home, f, again, false);
                    auto out = uninstall_apply(home, Services{});
                    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
                    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"uninstalled."}));

                    if (!edited) {
                        // Nothing of the user's since: the exact bytes of before.
                        EXPECT_EQ(test::diff(before, test::snapshot(home)), "");
                        continue;
                    }
                    if (!fs::exists(path)) {
                        ADD_FAILURE() << "the file is gone, and the user's edit with it";
                        continue;
                    }
                    std::string got = test::read_file(path);
                    EXPECT_EQ(got.find("quiltmark"), std::string::npos) << got;
                    std::string want = f.edit(existed ? f.original : "");
                    // The JSON editors print their own layout: compared as values, keys in any order.
                    if (f.json) EXPECT_EQ(nlohmann::json::parse(got, nullptr, false), nlohmann::json::parse(want)) << got;
                    else EXPECT_EQ(got, want);
                }
}

}  // namespace
