/*
 * Prepares a working directory as a project and reports each step taken. run_preflight first
 * passes the requested folder through tmux::sanitize_cwd, then runs a fixed sequence: folder,
 * repository, scaffold files, standards kit, spec folder, first commit, remote check. Each step
 * appends a StepResult to the shared report instead of throwing. Only the folder and repository
 * steps can end the run early. create_project_remote_inner is a separate call that publishes a
 * repository with gh once the report has asked for one. The JSON helpers at the end give both
 * calls their wire form.
 */
#include "core/project/preflight.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::project::preflight {

namespace {

// Written as .gitignore by write_scaffold, only when nothing named .gitignore is already there.
constexpr std::string_view gitignore_text =
    ".DS_Store\n"
    "node_modules/\n"
    "dist/\n"
    "build/\n"
    "target/\n"
    "*.log\n"
    ".env\n"
    ".env.local\n";

// Two-space indentation by default, four for .rs and .go files, and trailing whitespace kept in
// Markdown, where it can be significant.
constexpr std::string_view editorconfig_text =
    "root = true\n"
    "\n"
    "[*]\n"
    "charset = utf-8\n"
    "end_of_line = lf\n"
    "insert_final_newline = true\n"
    "trim_trailing_whitespace = true\n"
    "indent_style = space\n"
    "indent_size = 2\n"
    "\n"
    "[*.{rs,go}]\n"
    "indent_size = 4\n"
    "\n"
    "[*.md]\n"
    "trim_trailing_whitespace = false\n";

// Used only by first_commit, and only when the repository has no HEAD yet.
constexpr std::string_view commit_message = "init: project scaffold (quiltmark)";
// Kit location used when QUILTMARK_STANDARDS_DIR is unset or blank; the leading "~" is expanded by
// expand_home.
constexpr std::string_view default_kit = "~/larkspurlab/standards";
// What slug returns when no letter or digit survives, so a suggested repository name is never
// empty.
constexpr std::string_view fallback_repo = "quiltmark-project";
// Upper bound on slug length; slug trims a trailing "-" again after cutting to it.
constexpr size_t max_slug = 64;

// One file of the standards kit: where it lands in the project and which template it is copied
// from.
struct KitRow {
    std::string_view target;  // inside the project
    std::string_view source;  // inside the kit's "templates" folder
    // When set, the copied file ends up 0755 whatever mode the template had.
    bool executable;
};

// Copied in this order. A row whose target already exists is counted as present and never touched;
// the hook row is skipped when the folder has no .git directory.
constexpr KitRow kit_rows[] = {
    {"CLAUDE.md", "CLAUDE.md.template", false},
    {"decisions/README.md", "decisions/README.md", false},
    {"decisions/template.md", "decisions/template.md", false},
    {".github/pull_request_template.md", "pull_request_template.md", false},
    {".git/hooks/commit-msg", "commit-msg", true},
};

using files::Fd;

StepResult step(std::string_view id, Outcome o, std::string detail) {
    return StepResult{std::string(id), o, std::move(detail)};
}

// git and gh run unattended: they must never wait for an answer, and a
// repository chosen by whoever started us must not redirect their work.
void unattended(proc::Cmd& c) {
    c.input = proc::Input::null;
    c.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    c.env.emplace_back("GH_PROMPT_DISABLED", "1");
    for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"})
        c.env.emplace_back(var, std::nullopt);
}

// For example, {"a", "b"} with ", " gives "a, b"; an empty list gives "".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// lstat does not follow a final link, so a dangling link counts as existing; any lstat failure,
// permission errors included, reads as absent.
bool lexists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist.
std::string canonical_or_self(const std::string& path) { return files::real_path(path).value_or(path); }

// False for an empty path and for an absolute path with no components, such as "/".
bool has_parent(std::string_view path) {
    return !path.empty() && !(path.starts_with('/') && files::path_parts(path).empty());
}

// None for a path with no components or ending in "..", so check_remote falls back to the request
// name; "/home/u/My App" gives "My App".
std::optional<std::string> last_component(std::string_view path) {
    auto parts = files::path_parts(path);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// The filesystem root, whether as given or after resolving links, always counts. With HOME unset
// or empty only the root is refused; otherwise both paths are compared in canonical form.
bool home_or_above(const std::string& folder) {
    if (!has_parent(folder) || !has_parent(canonical_or_self(folder))) return true;
    auto home = env_nonempty("HOME");
    if (!home) return false;
    return files::within(canonical_or_self(folder), canonical_or_self(*home));
}

// Reads a whole file; the errno on failure.
std::expected<std::pair<std::string, mode_t>, int> read_source(const std::string& path) {
    // The mode comes from fstat on the same descriptor that is read, so it describes the bytes
    // returned. Errors come back as errno, or as read_all's error code.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno);
    std::string out;
    if (int e = files::read_all(fd.fd, out)) return std::unexpected(e);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    return std::pair{std::move(out), st.st_mode & 07777};
}

// Opens the folder `rel` beneath `root`, creating missing parts, one
// component at a time and never through a link, so a planted link inside the
// project cannot send a write elsewhere.
std::expected<Fd, int> open_dirs_beneath(int root, std::string_view rel) {
    // Works on a duplicate, so the caller's descriptor stays open however the walk ends. When rel
    // has no components, that duplicate of root is returned.
    Fd cur(::dup(root));
    if (cur.fd < 0) return std::unexpected(errno);
    for (auto part : files::path_parts(rel)) {
        std::string name(part);
        int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(cur.fd, name.c_str(), flags));
        // A missing component is created and then reopened. EEXIST is tolerated in case another
        // process made it in between. The reopen still uses O_NOFOLLOW, so a link placed in that
        // gap makes the call fail.
        if (next.fd < 0 && errno == ENOENT) {
            if (::mkdirat(cur.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
            next.fd = ::openat(cur.fd, name.c_str(), flags);
        }
        if (next.fd < 0) return std::unexpected(errno);
        cur = std::move(next);
    }
    return cur;
}

// Creates `name` in the folder exclusively (never through a link) and writes
// the bytes; a file left half-written is removed so a later run retries it.
int create_file(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode) {
    // O_CREAT with O_EXCL fails with EEXIST when anything, even a link, already has the name, so
    // an existing file is never overwritten.
    Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) return errno;
    if (int e = files::write_all(fd.fd, bytes)) {
        ::unlinkat(dir_fd, name.c_str(), 0);
        return e;
    }
    return 0;
}

// Produces one skipped step when the kit has no templates folder. Otherwise each row that fails
// adds its own failed step and the loop moves on. The run ends with one summary step: done with
// the installed targets, or skipped with the count already present.
void install_kit(const std::string& folder, std::vector<StepResult>& steps) {
    std::string kit;
    // The variable's value is trimmed, and a blank value falls back to the default kit.
    if (auto env = env_raw("QUILTMARK_STANDARDS_DIR"); env && !trim(*env).empty())
        kit = expand_home(trim(*env));
    else
        kit = expand_home(default_kit);
    std::string templates = files::join(kit, "templates");
    if (!files::is_dir(templates)) {
        steps.push_back(
            step("standards", Outcome::skipped, "no templates at " + lossy_utf8(templates) + " — skipped the kit"));
        return;
    }
    // The project folder is opened once. If that fails, its errno is kept so every row reports it
    // as a failed create instead of the whole kit aborting.
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int root_err = root.fd < 0 ? errno : 0;
    std::vector<std::string> installed;
    size_t present = 0;
    for (const auto& row : kit_rows) {
        std::string target = files::join(folder, row.target);
        if (lexists(target)) {
            ++present;
            continue;
        }
        std::string parent_rel = files::parent(row.target);
        std::string parent = files::parent(target);
        // Hooks go only where git keeps them in this folder (not in a linked
        // worktree, whose ".git" is a file).
        if (row.target.starts_with(".git/") && !lexists(parent)) continue;
        // Parents are opened beneath the project root without following links. For
        // "decisions/README.md" that is the "decisions" folder, created when missing.
        auto dir = root.fd < 0 ? std::expected<Fd, int>(std::unexpected(root_err)) : open_dirs_beneath(root.fd, parent_rel);
        if (!dir) {
            steps.push_back(step("standards", Outcome::failed, "create " + lossy_utf8(parent) + ": " + os_error(dir.error())));
            continue;
        }
        std::string copy_failed = "copy " + std::string(row.source) + ": ";
        // The template is read in full before the target is created, so a missing template leaves
        // no empty file behind.
        auto src = read_source(files::join(templates, row.source));
        if (!src) {
            steps.push_back(step("standards", Outcome::failed, copy_failed + os_error(src.error())));
            continue;
        }
        std::string name(files::base_name(row.target));
        // Created as 0600 so the copy is private until its final mode is set below.
        if (int e = create_file(dir->fd, name, src->first, 0600)) {
            steps.push_back(step("standards", Outcome::failed, copy_failed + os_error(e)));
            continue;
        }
        // The copy keeps the template's permissions; hooks must be executable.
        Fd fd(::openat(dir->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // Both chmod calls are best effort. If they fail the file stays 0600. A 0644 template
        // gives 0644; the hook always ends at 0755.
        if (fd.fd >= 0) {
            (void)::fchmod(fd.fd, src->second);
            if (row.executable) (void)::fchmod(fd.fd, 0755);
        }
        installed.emplace_back(row.target);
    }
    // Only successful rows are listed here; rows that failed already have their own steps.
    if (!installed.empty())
        steps.push_back(step("standards", Outcome::done, "installed " + joined(installed, ", ")));
    else
        steps.push_back(
            step("standards", Outcome::skipped, "kit already present (" + std::to_string(present) + " files)"));
}

// A blank or absent setting is skipped. The value is home-expanded and a relative path is joined
// under the project, so "specs" in "/p" gives "/p/specs". An existing directory is skipped; an
// existing non-directory fails with EEXIST's message.
StepResult make_spec_folder(const std::string& folder, const std::optional<std::string>& spec) {
    std::string_view trimmed = spec ? trim(*spec) : std::string_view();
    if (trimmed.empty()) return step("spec_folder", Outcome::skipped, "not configured");
    std::string path = expand_home(trimmed);
    if (has_nul(path)) return step("spec_folder", Outcome::failed, "path holds a NUL byte: " + shown(path));
    if (!path.starts_with('/')) path = files::join(folder, path);
    if (lexists(path)) {
        if (files::is_dir(path)) return step("spec_folder", Outcome::skipped, "already exists");
        return step("spec_folder", Outcome::failed, os_error(EEXIST));
    }
    if (auto made = files::create_dirs(path); !made) return step("spec_folder", Outcome::failed, made.error());
    return step("spec_folder", Outcome::done, "created " + lossy_utf8(path));
}

// git rev-parse --verify HEAD fails in a repository with no commits yet, and also when git cannot
// run; both read as false.
bool has_commits(const std::string& folder) { return git(folder, {"rev-parse", "--verify", "HEAD"}).has_value(); }

// The steps of a run, in order. A step that answers false ends the run: what
// follows has no folder or repository of ours to work in.

// The folder itself, created when missing.
bool prepare_folder(const std::string& folder, std::vector<StepResult>& steps) {
    // The system calls below would cut the path at a NUL and prepare another
    // folder; a relative one would land in the app's own working folder.
    if (has_nul(folder)) {
        steps.push_back(step("cwd", Outcome::failed, "working directory holds a NUL byte: " + shown(folder)));
        return false;
    }
    if (!folder.starts_with('/')) {
        steps.push_back(step("cwd", Outcome::failed, "working directory must be an absolute path: " + shown(folder)));
        return false;
    }
    // An existing path is accepted only when it is a directory; nothing is created over it.
    if (lexists(folder)) {
        if (!files::is_dir(folder)) {
            steps.push_back(step("cwd", Outcome::failed, "path exists but is not a directory"));
            return false;
        }
        steps.push_back(step("cwd", Outcome::skipped, "directory exists"));
        return true;
    }
    // create_dirs also makes any missing ancestors.
    if (auto made = files::create_dirs(folder); !made) {
        steps.push_back(step("cwd", Outcome::failed, "create directory: " + made.error()));
        return false;
    }
    steps.push_back(step("cwd", Outcome::done, "created directory"));
    return true;
}

// The repository; never at the home folder or above it, and never inside
// someone else's.
bool init_repository(const std::string& folder, PreflightReport& report) {
    auto& steps = report.steps;
    // Checked before git is run at all, so no repository is ever initialized at the root or over
    // the home folder.
    if (home_or_above(folder)) {
        steps.push_back(step("git_init", Outcome::skipped,
                             "refusing to initialize a repo at $HOME or above — pick a project directory"));
        return false;
    }
    // --show-toplevel fails outside any work tree, and only then is a new repository initialized
    // here.
    auto top = git(folder, {"rev-parse", "--show-toplevel"});
    if (!top) {
        // -b main names the initial branch "main" whatever git's default is.
        auto init = git(folder, {"init", "-b", "main"});
        if (!init) {
            steps.push_back(step("git_init", Outcome::failed, init.error()));
            return false;
        }
        steps.push_back(step("git_init", Outcome::done, "initialized repo"));
        return true;
    }
    // Canonical forms are compared, so a path reaching the same folder through a link still counts
    // as this project's own repository.
    if (canonical_or_self(*top) == canonical_or_self(folder)) {
        steps.push_back(step("git_init", Outcome::skipped, "already a git repo"));
        return true;
    }
    // Someone else's repository: no scaffold goes in there.
    steps.push_back(step("git_init", Outcome::skipped, "inside existing repo at " + *top));
    // The enclosing repository's origin is reported even though the run stops; needs_remote stays
    // false.
    report.remote_url = origin_url(folder);
    return false;
}

void write_scaffold(const std::string& folder, std::string_view name, std::vector<StepResult>& steps) {
    // For name "Demo" the README starts with "# Demo".
    std::string readme = "# " + std::string(name) + "\n\nWhat this is, why it exists, and how to run it.\n";
    steps.push_back(write_if_absent(files::join(folder, ".gitignore"), "gitignore", gitignore_text, ".gitignore"));
    steps.push_back(
        write_if_absent(files::join(folder, ".editorconfig"), "editorconfig", editorconfig_text, ".editorconfig"));
    steps.push_back(write_if_absent(files::join(folder, "README.md"), "readme", readme, "README.md"));
}

// The commit runs after the scaffold, kit and spec steps, so "add -A" stages whatever they
// produced along with anything already in the folder.
StepResult first_commit(const std::string& folder) {
    if (has_commits(folder)) return step("initial_commit", Outcome::skipped, "repo already has commits");
    auto added = git(folder, {"add", "-A"});
    // When add fails, committed holds the add result, so add's error is the one reported.
    auto committed = added ? git(folder, {"commit", "-m", std::string(commit_message)}) : added;
    if (!committed) return step("initial_commit", Outcome::failed, committed.error());
    return step("initial_commit", Outcome::done, "committed scaffold");
}

// Whether the project still lacks a remote, and the name one would get.
void check_remote(const std::string& folder, const std::string& name, PreflightReport& report) {
    report.remote_url = origin_url(folder);
    auto base = last_component(folder);
    // The name is taken from the folder when possible: "/home/u/My App" suggests "my-app".
    report.suggested_repo = slug(base ? lossy_utf8(*base) : name);
    if (report.remote_url) {
        report.steps.push_back(step("remote", Outcome::skipped, "origin → " + *report.remote_url));
        return;
    }
    // Set only with commits, because create_project_remote_inner refuses a repository with nothing
    // to push.
    report.needs_remote = has_commits(folder);
    report.steps.push_back(step("remote", Outcome::skipped, report.needs_remote ? "no origin — awaiting confirmation"
                                                                                : "no commits yet — cannot publish"));
}

}  // namespace

// Traces as "Hello, World!" → "hello-world". The "," adds a "-", the space adds nothing after it,
// and the trailing "-" from "!" is trimmed. Leading punctuation never adds a "-" because out is
// still empty.
std::string slug(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else if (!out.empty() && out.back() != '-') {
            // Bytes of one non-ASCII character fall in the same run, so they
            // give one "-" like the character itself.
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    // A cut at 64 can leave a trailing "-", which the next loop removes.
    if (out.size() > max_slug) out.resize(max_slug);
    while (!out.empty() && out.back() == '-') out.pop_back();
    // Text made only of punctuation or non-ASCII bytes ends here.
    if (out.empty()) return std::string(fallback_repo);
    return out;
}

// There are three kinds of failure. A start failure gets a "git <args>: " prefix; a non-zero exit
// gives git's trimmed standard error, or a generic message when that is empty. Success gives the
// trimmed standard output.
Result<std::string> git(const std::string& dir, const std::vector<std::string>& args) {
    auto c = proc::cmd("git", args);
    c.cwd = dir;
    unattended(c);
    auto r = proc::run(c);
    if (!r) return r.context("git " + joined(args, " ") + ": ");
    if (!r->ok()) {
        std::string err(trim(lossy_utf8(r->err)));
        if (err.empty()) return fail("git " + joined(args, " ") + " failed");
        return fail(err);
    }
    return std::string(trim(lossy_utf8(r->out)));
}

// An error and an empty URL both read as no origin.
std::optional<std::string> origin_url(const std::string& dir) {
    auto r = git(dir, {"remote", "get-url", "origin"});
    if (!r || r->empty()) return std::nullopt;
    return *r;
}

// Missing parent folders are created first. The file is created exclusively with mode 0666 before
// the umask applies, so one appearing in the meantime is reported as a failed write, not
// overwritten.
StepResult write_if_absent(const std::string& path, std::string_view step_id, std::string_view contents,
                           std::string_view file_name) {
    if (lexists(path)) return step(step_id, Outcome::skipped, std::string(file_name) + " already exists");
    std::string parent = files::parent(path);
    if (auto made = files::create_dirs(parent); !made)
        return step(step_id, Outcome::failed, "create " + lossy_utf8(parent) + ": " + made.error());
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int e = dir.fd < 0 ? errno : create_file(dir.fd, std::string(files::base_name(path)), contents, 0666);
    if (e) return step(step_id, Outcome::failed, "write " + std::string(file_name) + ": " + os_error(e));
    return step(step_id, Outcome::done, "wrote " + std::string(file_name));
}

PreflightReport run_preflight(const PreflightRequest& req) {
    PreflightReport report;
    // The folder the panes will get, so both always mean the same one.
    const auto folder = req.cwd ? tmux::sanitize_cwd(*req.cwd) : std::nullopt;
    // With no usable folder the report has one skipped step and an empty cwd.
    if (!folder) {
        report.steps.push_back(step("cwd", Outcome::skipped, "workspace has no working directory"));
        return report;
    }
    // Set before any step runs, so even a run that stops early names its folder.
    report.cwd = lossy_utf8(*folder);
    if (!prepare_folder(*folder, report.steps)) return report;
    // Past this point every remaining step runs and records its own outcome, whatever the earlier
    // ones did.
    if (!init_repository(*folder, report)) return report;
    write_scaffold(*folder, req.name, report.steps);
    install_kit(*folder, report.steps);
    report.steps.push_back(make_spec_folder(*folder, req.spec_folder));
    report.steps.push_back(first_commit(*folder));
    check_remote(*folder, req.name, report);
    return report;
}

Result<std::string> create_project_remote_inner(const CreateRemoteRequest& req) {
    // The folder is trimmed and home-expanded. The checks below refuse a NUL byte, a
    // non-directory, an existing origin and an empty history before gh is started.
    const std::string folder = expand_home(trim(req.cwd));
    if (has_nul(folder)) return fail("working directory holds a NUL byte: " + shown(folder));
    if (!files::is_dir(folder)) return fail(shown(folder) + " is not a directory");
    if (auto url = origin_url(folder)) return fail("origin already exists (" + *url + ")");
    if (!has_commits(folder)) return fail("repo has no commits to push");

    // The requested name goes through slug again, so any text the caller sends becomes a valid
    // repository name.
    auto c = proc::cmd("gh", {"repo", "create", slug(req.repo), "--source", ".", "--remote", "origin", "--push",
                              req.public_ ? "--public" : "--private"});
    c.cwd = folder;
    unattended(c);
    auto r = proc::run(c);
    if (!r) return r.context("gh repo create: ", " (is the GitHub CLI installed?)");
    if (!r->ok()) {
        std::string err(trim(lossy_utf8(r->err)));
        return fail(err.empty() ? std::string("gh repo create failed") : err);
    }
    // The origin URL as git now sees it is preferred; gh's trimmed standard output is the
    // fallback.
    if (auto url = origin_url(folder)) return *url;
    return std::string(trim(lossy_utf8(r->out)));
}

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::done: return "done";
        case Outcome::skipped: return "skipped";
        case Outcome::failed: return "failed";
    }
    // Reached only by a value outside the three named enumerators.
    return "failed";
}

json::Json to_json(const StepResult& s) {
    return json::Writer().field("step", s.step).field("outcome", outcome_name(s.outcome)).field("detail", s.detail).done();
}

json::Json to_json(const PreflightReport& r) {
    json::Writer w;
    w.field("cwd", r.cwd).field("steps", r.steps).field("needs_remote", r.needs_remote);
    w.field("suggested_repo", r.suggested_repo).field("remote_url", r.remote_url);
    return w.done();
}

// cwd and spec_folder may be absent; name must be present.
void fields(json::record_of<PreflightRequest> auto& req, auto& f) {
    f.optional("cwd", req.cwd, json::read_string).required("name", req.name, json::read_string);
    f.optional("spec_folder", req.spec_folder, json::read_string);
}

// cwd and repo must be present; public may be omitted.
void fields(json::record_of<CreateRemoteRequest> auto& req, auto& f) {
    f.required("cwd", req.cwd, json::read_string).required("repo", req.repo, json::read_string);
    f.defaulted("public", req.public_, json::read_bool);
}

Result<PreflightRequest> read_preflight_request(const json::Json& v) {
    return json::read_record<PreflightRequest>(v, "PreflightRequest");
}

Result<CreateRemoteRequest> read_create_remote_request(const json::Json& v) {
    return json::read_record<CreateRemoteRequest>(v, "CreateRemoteRequest");
}

}  // namespace qm::project::preflight
