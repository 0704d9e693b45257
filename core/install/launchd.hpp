#pragma once
// Per-user launch agents: the driver over launchctl with its poll and retry
// loops, the installer's handle that knows when agents must be left alone,
// the plan step that loads an agent, and the two agents' property lists.
// On Linux the same agents are systemd user units (systemd.hpp); the handle
// and the texts that name the controller's commands hold both forms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/host.hpp"
#include "core/base/result.hpp"
#include "core/install/model.hpp"
#include "core/install/setup_ctx.hpp"

namespace qm::install::launchd {

// Which controller runs the agents: launchctl with property lists, or
// systemctl with user units. The host's is chosen at build time; both are
// built everywhere, so that each can be tested.
enum class Form : uint8_t { Launchd, Systemd };
inline constexpr Form host_form = host::is_macos ? Form::Launchd : Form::Systemd;
// The variable that names a substitute controller, and the real one.
inline constexpr const char* program_variable = host::is_macos ? "QM_INSTALL_LAUNCHCTL" : "QM_INSTALL_SYSTEMCTL";
inline constexpr const char* default_program = host::is_macos ? "/bin/launchctl" : "/usr/bin/systemctl";

// Why agents are left alone.
inline constexpr std::string_view other_home_reason = "HOME is not your login home";
inline constexpr std::string_view no_manager_reason = "no systemd user manager answers";

// One launchctl run: the exit code (none when it did not exit normally or
// could not start) and its trimmed standard error, or "<program>: <error>"
// when it could not start.
struct Ran {
    std::optional<int> code;
    std::string text;
};

// The launchctl driver; a fake stands in for it in tests.
class Ctl {
public:
    virtual ~Ctl() = default;
    virtual Ran run(const std::vector<std::string>& args) = 0;
};

// The real driver: runs the program with stdin and stdout discarded.
class Process final : public Ctl {
public:
    explicit Process(std::string program) : program_(std::move(program)) {}
    Ran run(const std::vector<std::string>& args) override;

private:
    std::string program_;
};

// The poll loops' pause; tests pass one that does not sleep.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds ms);

// "gui/<uid>" of the real user id.
std::string domain();

bool loaded(Ctl& ctl, const std::string& domain, const std::string& label);
// Whether the job is gone afterwards.
bool bootout(Ctl& ctl, const std::string& domain, const std::string& label, const Sleep& sleep = real_sleep);
Status bootstrap(Ctl& ctl, const std::string& domain, const std::string& label, const std::string& plist,
                 const Sleep& sleep = real_sleep);
std::string describe(std::optional<int> code, const std::string& text);

// The installer's handle: the program, and whether agents must be left alone
// because HOME is not the login user's home or, for systemd, because no user
// manager answers. An agent is named by its label and the file its load
// names: the plist, or the unit to enable (whose file name is the unit).
struct Launchctl {
    std::string program;
    bool skip = false;
    Form form = host_form;
    bool no_manager = false;  // skipped because no systemd user manager answers

    // The host's form: the rule below, then, for systemd, the manager asked.
    static Launchctl from_ctx(const install::io::Ctx& ctx);
    // skip from the login home and HOME as given (the rule, testable).
    static Launchctl make(Form form, std::string program, const std::optional<std::string>& login_home,
                          const std::string& home);
    // systemd: skip when no user manager answers. Asked only when not
    // skipping already, so a skipped HOME runs no systemctl at all.
    void ask_manager();
    std::string_view skip_reason() const { return no_manager ? no_manager_reason : other_home_reason; }

    // An agent still loaded afterwards is a failure.
    Status bootout(const std::string& label, const std::string& path) const;
    Status bootstrap(const std::string& label, const std::string& path) const;
    // The loaded probe the planner gets: yes, without asking, when skipping.
    bool loaded(const std::string& label, const std::string& path) const;
};

// Whether the agent of `label`, loaded through `path`, is loaded now.
using LoadedProbe = std::function<bool(const std::string& label, const std::string& path)>;

// Adds the load change of `path` when a write of one of the agent's files
// (`agent_paths`) was just planned, or the agent is not loaded; unchanged
// files of a loaded agent plan nothing.
void plan_load(Planner& planner, const LoadedProbe& loaded, const std::vector<std::string>& agent_paths,
               const std::string& path, const std::string& label);
// Whether `file` is one of the files of the agent loaded through `path`: the
// plist itself, or a unit of the same name beside it.
bool agent_file(const std::string& file, const std::string& path, const std::string& label);

// How messages name loading and unloading an agent in each form:
// "launchctl bootstrap <label>" or "systemctl --user enable --now <unit>".
std::string load_command(Form form, const std::string& label, const std::string& path);
std::string unload_command(Form form, const std::string& label, const std::string& path);
// The warning of a load that failed, with the command to run by hand.
std::string load_warning(Form form, const std::string& label, const std::string& path, const std::string& error,
                         const std::string& domain);

// home/"Library/LaunchAgents/<label>.plist"
std::string plist_path(std::string_view home, std::string_view label);
std::string tick_plist(std::string_view label, std::string_view home);
std::string dictate_plist(std::string_view label, std::string_view home);

// The document type line every property list here carries.
inline constexpr std::string_view plist_doctype =
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";
// Text put inside an XML element: &, < and > escaped.
std::string xml_text(std::string_view text);

}  // namespace qm::install::launchd
