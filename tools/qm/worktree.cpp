// The worktree hooks Claude Code runs instead of placing git worktrees itself.
//
// Every worktree of a repository goes into one folder beside the repository's
// main folder: "<parent>/<repo>.worktrees/<name>", on a new branch <name>.
// Beside, not inside: a worktree nested in its own repository shows up as
// untracked files there and in every search over the tree; and not under the
// application data folder, whose macOS path holds a blank that build tools
// still trip over. The place follows from the repository alone, so `remove`
// can tell a worktree this tool placed from any other folder.
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "tools/qm/verbs.hpp"

namespace qm::tool::verb {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view place_suffix = ".worktrees";
constexpr size_t max_name = 100;

// git runs unattended: it never waits for an answer, and a repository named
// by whoever started us does not redirect it.
proc::Cmd git_cmd(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    auto c = proc::cmd("git", std::move(args));
    c.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"})
        c.env.emplace_back(var, std::nullopt);
    return c;
}

// Runs git; its chatter goes to our standard error (our standard output is
// the answer the hook reads). Answers git's standard output, or its message.
Result<std::string> git(const std::string& dir, std::vector<std::string> args) {
    auto r = proc::run(git_cmd(dir, std::move(args)));
    if (!r) return r.context("could not run git: ");
    std::string err(trim(lossy_utf8(r->err)));
    if (!r->ok()) return fail(err.empty() ? "git failed" : err);
    if (!err.empty()) std::cerr << err << "\n";
    return std::move(r->out);
}

// A name that is at once a plain folder name and a branch name git accepts,
// with nothing a path or an option could read into it.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool safe_name(std::string_view n) {
    if (n.empty() || n.size() > max_name || !ascii_alnum(n.front())) return false;
    for (char c : n)
        if (!(ascii_alnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return n.find("..") == std::string_view::npos && !n.ends_with('.') && !n.ends_with(".lock") && n != "HEAD";
}

struct Worktrees {
    std::string main;               // the repository's main folder (or the bare repository)
    std::vector<std::string> linked;  // every other worktree
};

// The worktrees of the repository that holds `dir`, as git lists them.
Result<Worktrees> worktrees_of(const std::string& dir) {
    auto out = git(dir, {"worktree", "list", "--porcelain", "-z"});
    if (!out) return fail(dir + " is not inside a git repository");
    Worktrees w;
    size_t i = 0;
    while (i < out->size()) {
        size_t j = out->find('\0', i);
        if (j == std::string::npos) j = out->size();
        std::string_view field(out->data() + i, j - i);
        if (field.starts_with("worktree ")) {
            std::string path(field.substr(9));
            if (w.main.empty())
                w.main = std::move(path);
            else
                w.linked.push_back(std::move(path));
        }
        i = j + 1;
    }
    if (w.main.empty()) return fail("git listed no worktrees for " + dir);
    return w;
}

std::string place_of(const std::string& main) {
    return files::join(files::parent(main), std::string(files::base_name(main)) + std::string(place_suffix));
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

bool exists_at(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The hook's JSON from standard input; only the named text fields are read.
Result<json::Json> hook_input() {
    auto j = json::parse(trim(read_stdin()));
    if (!j || !j->is_object()) return fail("want the hook's JSON object on standard input");
    return std::move(*j);
}

std::optional<std::string> text_field(const json::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Status worktree_create(const Args&) {
    auto in = hook_input();
    if (!in) return in.error();
    auto name = text_field(*in, "name");
    if (!name) return fail("the hook's JSON has no `name`");
    if (!safe_name(*name))
        return fail("not a safe worktree name: " + shown(*name) +
                    " (letters, digits, '-', '_' and '.', starting with a letter or digit)");
    std::string cwd = text_field(*in, "cwd").value_or("");
    if (cwd.empty()) {
        std::error_code ec;
        cwd = fs::current_path(ec).string();
    }
    auto w = worktrees_of(cwd);
    if (!w) return w.error();
    std::string place = place_of(w->main);
    std::string target = place + "/" + *name;
    if (exists_at(target)) return fail(target + " already exists; pick another name");

    bool made_place = false;
    if (::mkdir(place.c_str(), 0755) == 0)
        made_place = true;
    else if (errno != EEXIST)
        return fail("cannot create " + place + ": " + os_error(errno));
    std::cerr << "qm: worktree " << target << " on new branch " << *name << "\n";
    if (auto r = git(cwd, {"worktree", "add", "-b", *name, target, "HEAD"}); !r) {
        if (made_place) ::rmdir(place.c_str());
        return r.context("git worktree add: ");
    } else {
        std::cerr << *r;
    }
    std::cout << target << "\n";
    return {};
}

Status worktree_remove(const Args&) {
    auto in = hook_input();
    if (!in) return in.error();
    auto given = text_field(*in, "worktree_path");
    if (!given || given->empty()) return fail("the hook's JSON has no `worktree_path`");
    if (!given->starts_with('/')) return fail("not an absolute path: " + shown(*given));
    std::string path = canonical(*given);
    if (!fs::is_directory(path)) return fail("no worktree at " + *given);
    auto w = worktrees_of(path);
    if (!w) return w.error();
    if (canonical(w->main) == path) return fail(path + " is the repository itself, not one of its worktrees");
    bool listed = false;
    for (const auto& l : w->linked) listed = listed || canonical(l) == path;
    if (!listed) return fail(path + " is not a worktree of " + w->main);
    std::string place = place_of(canonical(w->main));
    if (files::parent(path) != place)
        return fail(path + " was not placed by quiltmark (its worktrees live in " + place + "); left alone");

    std::cerr << "qm: removing worktree " << path << "\n";
    // Without --force: git keeps a worktree with changes or untracked files.
    auto r = git(w->main, {"worktree", "remove", path});
    if (!r) return r.context("git worktree remove: ");
    std::cerr << *r;
    ::rmdir(place.c_str());  // only when it is now empty
    return {};
}

}  // namespace qm::tool::verb
