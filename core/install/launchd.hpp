#pragma once
// Per-user launch agents: the driver over launchctl with its poll and retry
// loops, the installer's handle that knows when agents must be left alone,
// the plan step that loads an agent, and the two agents' property lists.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/install/model.hpp"
#include "core/install/setup_ctx.hpp"

namespace qm::install::launchd {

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
// because HOME is not the login user's home.
struct Launchctl {
    std::string program;
    bool skip = false;

    static Launchctl from_ctx(const install::io::Ctx& ctx);
    // skip from the login home and HOME as given (the rule, testable).
    static Launchctl make(std::string program, const std::optional<std::string>& login_home,
                          const std::string& home);
    bool bootout(const std::string& label) const;
    Status bootstrap(const std::string& label, const std::string& plist) const;
    // The loaded probe the planner gets: yes, without asking, when skipping.
    bool loaded(const std::string& label) const;
};

// Adds the load change when the plist write was just planned or the label
// is not loaded; an unchanged plist of a loaded agent plans nothing.
void plan_load(Planner& planner, const std::function<bool(const std::string&)>& loaded, const std::string& plist,
               const std::string& label);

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
