#pragma once
// Project preflight: before a workspace is launched, make its working
// directory a project (folder, git repository on "main", scaffold files, the
// standards kit, a spec folder, a first commit) and say whether it still
// lacks a GitHub remote. Steps already done are skipped; nothing existing is
// overwritten, and no write ever goes through a link.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::project::preflight {

enum class Outcome { done, skipped, failed };

struct StepResult {
    std::string step;  // "cwd", "git_init", "gitignore", ... "remote"
    Outcome outcome = Outcome::skipped;
    std::string detail;
    bool operator==(const StepResult&) const = default;
};

struct PreflightRequest {
    std::optional<std::string> cwd;
    std::string name;
    std::optional<std::string> spec_folder;
};

struct PreflightReport {
    std::string cwd;  // after home expansion; empty when the request had none
    std::vector<StepResult> steps;
    bool needs_remote = false;
    std::string suggested_repo;
    std::optional<std::string> remote_url;
};

struct CreateRemoteRequest {
    std::string cwd;
    std::string repo;
    bool public_ = false;  // JSON key "public"
};

// Never fails as a whole: every problem is a failed step.
PreflightReport run_preflight(const PreflightRequest& req);

// Creates the GitHub repository with gh, adds it as origin and pushes.
// Answers the new remote's URL.
Result<std::string> create_project_remote_inner(const CreateRemoteRequest& req);

// Repository name: lower-case ASCII letters and digits, runs of anything else
// as one "-", at most 64 characters; "quiltmark-project" when nothing is left.
std::string slug(std::string_view text);

// Runs git in the folder; answers its trimmed standard output, or the error
// text (git's standard error, or what could not be started).
Result<std::string> git(const std::string& dir, const std::vector<std::string>& args);

// The URL of the folder's origin remote, when it has a non-empty one.
std::optional<std::string> origin_url(const std::string& dir);

// Writes `contents` to `path` unless something (even a dangling link) is there.
StepResult write_if_absent(const std::string& path, std::string_view step, std::string_view contents,
                           std::string_view file_name);

// Wire form.
std::string_view outcome_name(Outcome o);
json::Json to_json(const StepResult& s);
json::Json to_json(const PreflightReport& r);
Result<PreflightRequest> read_preflight_request(const json::Json& v);
Result<CreateRemoteRequest> read_create_remote_request(const json::Json& v);

}  // namespace qm::project::preflight
