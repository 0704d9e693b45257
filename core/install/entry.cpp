/*
 * Runs the set-up screen's installer jobs. screen_preview and screen_install check the component
 * names, take the installer lock and pass a context to setup_preview or setup_install; the
 * uninstall entry points take the same lock around the uninstall calls. prepare gathers what a
 * plan needs (the manifest, the prerequisite checks, the state of ~/.local/bin/qm, the zsh
 * completion and the service manager), then asks plan_install for the plan. setup_install prepares
 * again and commits only when the new plan's fingerprint equals the one the caller previewed;
 * otherwise it answers Stale with a fresh preview. services wraps launchctl, helper building, the
 * codex check and the banner as callbacks for commit and uninstall_apply.
 */
#include "core/install/entry.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/install/apps.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"
#include "core/install/plan.hpp"

namespace qm::install::io {

using namespace std::chrono_literals;
using install::Component;
using install::QmLink;

namespace {

// A probe that hangs must not hold the installer forever.
constexpr auto probe_timeout = 30s;

// Ran, with every stream at the null device, and exited 0.
bool answers(const std::string& program, std::vector<std::string> args) {
    auto c = proc::cmd(program, std::move(args));
    c.timeout = probe_timeout;
    auto out = proc::run(c);
    // A probe that could not start, exited nonzero or hit the timeout counts as no answer.
    return out && out->ok() && !out->timed_out;
}

std::string refusal(const Prepared& p) {
    const Error& e = p.plan.error();
    switch (e.kind) {
        // A blocked plan's message already says nothing was changed, so it is returned as it is.
        // Any other error gains that sentence: "x" becomes "x. Nothing was changed."
        case Errc::blocked: return e;
        // A refusal that is whole sentences of its own gets no second full stop.
        case Errc::refused: return e + " Nothing was changed.";
        default: return e + ". Nothing was changed.";
    }
}

// Only a codex that ran and said no rejects the edit; one that hangs is
// stopped and leaves it unchecked.
install::Codex codex_check(const std::string& codex) {
    auto c = proc::cmd(codex, {"exec", "--help"});
    // Input comes from the null device, so a codex that reads its input gets end of file instead
    // of waiting.
    c.input = proc::Input::null;
    c.timeout = probe_timeout;
    auto out = proc::run(c);
    if (out && out->timed_out) return install::Codex::Hung;
    // A codex that could not be run at all gives no output and counts as Accepts.
    return out && !out->ok() ? install::Codex::Rejects : install::Codex::Accepts;
}

bool has_agent_load(const Plan& plan) {
    return std::any_of(plan.changes.begin(), plan.changes.end(),
                       [](const auto& c) { return std::holds_alternative<install::op::Launchd>(c.op); });
}

SetupNeed current_unknown() {
    // The answer when no home or manifest can be read: treated as current at the bundled version.
    return SetupNeed{install::NeedState::Current, std::nullopt, std::string(install::bundled_version), {}};
}

// One installer job at a time: a mutex for this process, a lock file for
// the other app instances. A lock that cannot be had stops the job: two jobs
// would meet on the same fixed temporary names.
class JobLock {
public:
    static qm::Result<JobLock> take(const std::string& home) {
        // The process mutex is taken first, so other threads of this process wait here before
        // touching the lock file. On any later failure the JobLock is dropped and the mutex is
        // released with it.
        JobLock lock{std::unique_lock<std::mutex>(mutex())};
        std::string dir = app_data_dir(home);
        std::string path = dir + "/install.lock";
        auto refused = [&](const std::string& why) {
            return fail("cannot take the installer lock " + path + " (" + why + "); nothing was changed");
        };
        // The lock file lives in the app data directory, which is created first so that a first
        // run can open it.
        if (auto made = files::create_dirs(dir); !made) return refused(made.error());
        auto file = files::Lock::take(path, files::lock_wait);
        if (!file) return refused(file.error());
        lock.file_ = std::move(*file);
        return lock;
    }

private:
    explicit JobLock(std::unique_lock<std::mutex> guard) : guard_(std::move(guard)) {}
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::unique_lock<std::mutex> guard_;
    // Declared after guard_, so it is destroyed first: the file lock is released while the mutex
    // is still held.
    files::Lock file_;
};

// What a set-up preview and an install start from: the context, the
// components asked for, and the installer lock, held until the job ends.
struct SetupJob {
    Ctx ctx;
    Components wanted;
    // Declared last and held for the life of the job, so a caller keeping the SetupJob keeps every
    // other installer job waiting.
    JobLock lock;

    static qm::Result<SetupJob> start(const std::vector<std::string>& names) {
        auto ctx = Ctx::from_env();
        if (!ctx) return ctx.error();
        auto wanted = parse_components(names);
        if (!wanted) return wanted.error();
        // The lock is taken only after the context and the names are valid, so a bad component
        // name fails at once without waiting for another job.
        auto lock = JobLock::take(ctx->home);
        if (!lock) return lock.error();
        return SetupJob{std::move(*ctx), std::move(*wanted), std::move(*lock)};
    }
};

}  // namespace

json::Json to_json(const InstallOutcome& o) {
    // Each variant writes its own fields under result. A Stale without a preview or a Failed
    // without a failure writes null, and describe is then empty.
    json::Json j = json::Json::object();
    auto texts = [](const std::vector<std::string>& v) {
        json::Json a = json::Json::array();
        for (const auto& s : v) a.push_back(json::text(s));
        return a;
    };
    switch (o.result) {
        case InstallOutcome::Variant::Installed:
            j["result"] = "installed";
            j["messages"] = install::to_json(o.messages);
            j["followups"] = texts(o.followups);
            j["nothing_to_do"] = o.nothing_to_do;
            break;
        case InstallOutcome::Variant::Refused:
            j["result"] = "refused";
            j["error"] = json::text(o.error);
            break;
        case InstallOutcome::Variant::Stale:
            j["result"] = "stale";
            j["preview"] = o.preview ? install::to_json(*o.preview) : json::Json(nullptr);
            break;
        case InstallOutcome::Variant::Failed:
            j["result"] = "failed";
            j["failure"] = o.failure ? install::to_json(*o.failure) : json::Json(nullptr);
            j["describe"] = json::text(o.failure ? o.failure->describe() : "");
            break;
    }
    return j;
}

qm::Result<Components> parse_components(const std::vector<std::string>& names) {
    Components out;
    for (const auto& text : names) {
        // Each argument may hold several names separated by commas, each trimmed: " all ," adds
        // every component, and the empty piece after the comma is skipped.
        for (std::string_view raw : split(text, ',')) {
            std::string piece(trim(raw));
            if (piece.empty()) continue;  // "a,,b" and a trailing comma name nothing
            if (piece == "all") {
                out.insert(install::all_components.begin(), install::all_components.end());
            } else if (auto c = install::parse_component(piece)) {
                out.insert(*c);
            } else {
                // The refusal lists every name in all_components order, then all.
                std::string known;
                for (Component k : install::all_components) known += std::string(install::name(k)) + ", ";
                return fail("unknown component '" + piece + "' (known: " + known + "all)");
            }
        }
    }
    return out;
}

install::Services services(const install::launchd::Launchctl& launchctl, const std::string& home) {
    install::Services s;
    // Fields are copied from launchctl, and each lambda captures its own copy, so the callbacks
    // stay usable after the argument is gone.
    s.skip = launchctl.skip;
    s.skip_reason = launchctl.skip_reason();
    s.form = launchctl.form;
    s.domain = install::launchd::domain();
    s.bootout = [launchctl](const std::string& label, const std::string& path) {
        return launchctl.bootout(label, path);
    };
    s.bootstrap = [launchctl](const std::string& label, const std::string& path) {
        return launchctl.bootstrap(label, path);
    };
    s.build = [](const std::string& helper, const std::string& source,
                 const std::string& apps) -> qm::Result<std::string> {
        auto spec = install::helpers::by_name(helper);
        if (!spec) return fail("no helper named " + helper);
        return install::helpers::install_app(*spec, source, apps);
    };
    // check_codex is set only when codex is found on PATH.
    if (auto codex = which("codex", env_raw("PATH").value_or("")))
        s.check_codex = [program = *codex] { return codex_check(program); };
    // The banner shows on the screen of whoever is logged in: only when that
    // is the user whose home is being set up (a missing user manager has no
    // say in it).
    auto login = real_home();
    const bool other_home = launchctl.skip && !launchctl.no_manager;
    // The login user's home is compared with same_path, so another spelling of the same folder
    // still counts.
    if (!other_home && login && files::same_path(*login, home))
        s.banner = [](const std::string& app) {
            auto c = proc::cmd(app + "/Contents/MacOS/QuiltmarkNotify",
                               {"--title", "quiltmark is set up", "--subtitle", "notifications", "--body",
                                "Agent banners will look like this. Click one to jump to its pane.", "--group",
                                "qm-setup", "--sound", "QmDone.aiff"});
            (void)proc::run(c);
        };
    return s;
}

qm::Result<Prepared> prepare(const Ctx& ctx, const Components& requested) {
    Prepared p;
    p.launchctl = install::launchd::Launchctl::from_ctx(ctx);
    struct stat st{};
    // prior records only whether the manifest file exists, apart from what load_manifest makes of
    // it.
    p.prior = ::stat(manifest_path(ctx.home).c_str(), &st) == 0;
    auto m = load_manifest(ctx.home);
    if (!m) return m.error();
    p.manifest = std::move(*m);
    for (const auto& n : p.manifest.components)
        if (auto c = install::parse_component(n)) p.installed.insert(*c);
    p.selection = p.installed;
    // The selection is installed plus requested, so a run never drops a component already
    // installed.
    p.selection.insert(requested.begin(), requested.end());

    std::optional<std::string> bin;
    // A bin folder beside the running qm is a second place to look for tools.
    if (ctx.qm && files::is_dir(files::parent(*ctx.qm) + "/bin")) bin = files::parent(*ctx.qm) + "/bin";
    install::PrereqFacts facts;
    facts.os = host::is_macos ? "macos" : "linux";
    facts.arch = "aarch64";
    facts.has_tool = [&](std::string_view name) {
        std::string n(name);
        return which(n, ctx.path).has_value() || (bin && files::has_exec_bit(*bin + "/" + n));
    };
    facts.ghostty = files::is_dir(files::join(ctx.apps, "Ghostty.app"));
    facts.murmur = files::is_dir(files::join(ctx.apps, "Murmur.app"));
    facts.prebuilt_apps = bin && files::is_dir(files::parent(*ctx.qm) + "/../Helpers/QuiltmarkNotify.app");
    p.checks = install::prereq_checks(facts, p.selection);
    // The app links its qm there at start-up, but never over a file or folder of the user's.
    struct stat qm_st{};
    if (::lstat((ctx.home + "/.local/bin/qm").c_str(), &qm_st) == 0 && !S_ISLNK(qm_st.st_mode))
        p.checks.push_back({"~/.local/bin/qm is yours (not a link); the app leaves it as is", false, false,
                            "move it aside, then start the app again to link its qm there"});
    // Any required check that failed blocks. prepare still succeeds, with the failure held in
    // plan, so the checks can be shown.
    for (const auto& c : p.checks) p.blocked = p.blocked || (c.required && !c.ok);
    if (p.blocked) {
        p.plan = fail(Errc::blocked, "required prerequisites are missing (above); nothing was changed");
        return p;
    }

    install::Env env;
    env.home = ctx.home;
    env.shell = ctx.shell;
    env.source = ctx.source;
    env.murmur = facts.murmur;
    std::string link = ctx.home + "/.local/bin/qm";
    auto c = files::real_path(link);
    // A link that resolves nowhere is made to point at this qm when it is known, else refused. One
    // resolving to this qm is kept. One resolving elsewhere is kept only if it answers both
    // probes; otherwise it is refused.
    if (!c) env.qm_link = ctx.qm ? QmLink::link(*ctx.qm) : QmLink::refuse(link);
    else if (ctx.qm && files::same_path(*ctx.qm, *c)) env.qm_link = QmLink::keep();
    else if (answers(link, {"attention", "door", "--help"}) && answers(link, {"viewing", "--help"}))
        env.qm_link = QmLink::keep();  // a foreign tool that answers the door and the verbs stays
    else env.qm_link = QmLink::refuse(link);

    // qm-tmux is looked for beside the qm the link will point at: this qm when linking, else the
    // link's resolved target. Without an executable qm-tmux there, the link path itself is the
    // target.
    std::optional<std::string> base = env.qm_link.kind == QmLink::Kind::Link ? std::optional(*ctx.qm) : c;
    if (base && files::has_exec_bit(files::parent(*base) + "/qm-tmux")) env.tmux_target = files::parent(*base) + "/qm-tmux";
    else env.tmux_target = link;

    env.notify_stale = install::helpers::notify_stale(app_data_dir(ctx.home), ctx.source);
    // The skills folder: QM_INSTALL_SKILLS when set, else skills in the source folder's parent,
    // else source/../skills.
    if (auto s = env_raw("QM_INSTALL_SKILLS")) env.skills = *s;
    else if (auto up = files::parent_or_none(ctx.source)) env.skills = files::join(*up, "skills");
    else env.skills = files::join(ctx.source, "../skills");
    env.shim_callers = shim_callers(ctx.home);
    if (ctx.qm) {
        auto cmd = proc::cmd(*ctx.qm, {"completions", "zsh"});
        cmd.timeout = probe_timeout;
        auto out = proc::run(cmd);
        // The output is taken as the completion only when the run succeeded in time and starts
        // with #compdef; otherwise completion stays unset.
        if (out && out->ok() && !out->timed_out && out->out.size() >= 8 && out->out.starts_with("#compdef"))
            env.completion = out->out;
    }
    auto launchctl = p.launchctl;
    env.agents = launchctl.form;
    // plan_install asks through this copy of launchctl whether a job is already loaded.
    env.loaded = [launchctl](const std::string& label, const std::string& path) {
        return launchctl.loaded(label, path);
    };
    p.plan = install::plan_install(env, p.selection, read_entry);
    if (p.plan && launchctl.no_manager && has_agent_load(*p.plan))
        p.plan->notes.push_back("no systemd user manager answers (systemctl --user), so the background jobs are "
                                "written but not started");
    return p;
}

SetupNeed setup_status(const std::string& home) {
    auto m = read_manifest(home);
    // A manifest that cannot be read counts as current.
    if (!m) return current_unknown();
    return install::setup_need(*m, install::bundled_version);
}

SetupPreview setup_preview(const Ctx& ctx, const Components& requested) {
    SetupPreview v;
    v.need = setup_status(ctx.home);
    v.source = ctx.source;
    auto p = prepare(ctx, requested);
    if (!p) {
        // Without a prepared context, the requested components are shown with none installed, next
        // to the error.
        v.components = install::component_views(requested, {});
        v.error = p.error();
        return v;
    }
    v.checks = p->checks;
    v.blocked = p->blocked;
    v.components = install::component_views(p->selection, p->installed);
    if (p->plan) {
        v.plan = install::plan_view(*p->plan, ctx.home);
        // Only the HOME rule: a missing user manager has a plan note of its own.
        v.launchd_skipped = p->launchctl.skip && !p->launchctl.no_manager && has_agent_load(*p->plan);
    } else {
        // A refused or blocked plan gives the preview refusal's text as its error.
        v.error = refusal(*p);
    }
    return v;
}

InstallOutcome setup_install(const Ctx& ctx, const Components& requested, const std::string& fingerprint) {
    InstallOutcome o;
    auto p = prepare(ctx, requested);
    // A failed prepare and a refused or blocked plan both answer Refused; only the second is
    // worded by refusal.
    if (!p || !p->plan) {
        o.result = InstallOutcome::Variant::Refused;
        o.error = p ? refusal(*p) : p.error();
        return o;
    }
    // The caller's fingerprint belongs to the plan it previewed. A plan that differs now commits
    // nothing.
    if (install::plan_fingerprint(*p->plan) != fingerprint) {
        o.result = InstallOutcome::Variant::Stale;
        // The preview is planned afresh: this plan's bytes go first.
        p->plan = install::Plan{};
        // setup_preview runs prepare again, so the returned preview reflects the present state.
        o.preview = setup_preview(ctx, requested);
        return o;
    }
    // The followups come from the plan before commit carries out its changes.
    o.followups = install::followups(*p->plan, ctx.home);
    auto done = install::commit(ctx.home, p->manifest, p->prior, p->selection, services(p->launchctl, ctx.home),
                                p->plan->changes);
    if (!done) {
        o.result = InstallOutcome::Variant::Failed;
        o.failure = std::move(done.error());
        return o;
    }
    o.messages = std::move(*done);
    // nothing_to_do is set when the plan held no changes, even though commit still ran.
    o.nothing_to_do = p->plan->changes.empty();
    return o;
}

SetupNeed screen_status() {
    // The status is read without the installer lock.
    auto h = home();
    if (!h) return current_unknown();
    return setup_status(*h);
}

qm::Result<SetupPreview> screen_preview(const std::vector<std::string>& names) {
    auto job = SetupJob::start(names);
    if (!job) return job.error();
    // The job, and the lock with it, lives until this return, so the preview is built while the
    // lock is held.
    return setup_preview(job->ctx, job->wanted);
}

qm::Result<InstallOutcome> screen_install(const std::vector<std::string>& names, const std::string& fingerprint) {
    auto job = SetupJob::start(names);
    if (!job) return job.error();
    return setup_install(job->ctx, job->wanted, fingerprint);
}

qm::Result<UninstallPreview> screen_uninstall_preview() {
    auto h = home();
    if (!h) return h.error();
    // The lock is taken once the home is known, because the lock file lives under it.
    auto lock = JobLock::take(*h);
    if (!lock) return lock.error();
    return install::uninstall_preview(*h);
}

qm::Result<UninstallOutcome> screen_uninstall() {
    auto h = home();
    if (!h) return h.error();
    // Uninstalling needs neither the shipped sources nor the tool.
    Ctx ctx;
    ctx.home = *h;
    // The launchctl program comes from its environment variable, else the default.
    ctx.launchctl = env_raw(install::launchd::program_variable).value_or(install::launchd::default_program);
    auto lock = JobLock::take(*h);
    if (!lock) return lock.error();
    // The lock is held through uninstall_apply and released on return.
    return install::uninstall_apply(*h, services(install::launchd::Launchctl::from_ctx(ctx), *h));
}

}  // namespace qm::install::io
