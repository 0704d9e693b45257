#pragma once
// The companion apps (QuiltmarkNotify, QuiltmarkPill) placed in the
// application data folder: copied from a release bundle's Contents/Helpers,
// or built from a checkout's single source file. On macOS a copy is verified
// and a build signed ad hoc with codesign; Linux has no code signing, so a
// copy is checked by its executable's bytes and a build is used as it is.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace qm::install::helpers {

struct HelperSpec {
    std::string_view name;
    std::string_view bundle_id;
    std::string_view target;
    std::string_view info_plist;
    bool sounds = false;
};

extern const HelperSpec notify_spec;
extern const HelperSpec pill_spec;

// The source language's file extension ("<source>/notify/<name><ext>").
inline constexpr std::string_view source_ext = ".cpp";
inline constexpr std::string_view sound_names[] = {"QmInput", "QmDone", "QmNag"};
// The system chime copied in when the system has it.
inline constexpr std::string_view system_pop = "/System/Library/Sounds/Pop.aiff";

std::optional<HelperSpec> by_name(std::string_view name);

// The file the app is compiled from: "<source>/notify/<name><ext>".
std::string source_file(const HelperSpec& spec, std::string_view source);
// "<source>/../../Helpers", where a release bundle keeps the prebuilt apps.
std::string helpers_dir(std::string_view source);

Result<std::string> install_app(const HelperSpec& spec, const std::string& source, const std::string& apps);
Result<std::string> copy_app(const HelperSpec& spec, const std::string& helpers, const std::string& apps);
Result<std::string> build_app(const HelperSpec& spec, const std::string& source, const std::string& apps);

// The app's executable: "<app>/Contents/MacOS/<name>", the name being the
// bundle's without ".app". Its hash tells the app the install made from one
// put in its place.
std::string executable(const std::string& app);

// What the app at `app` makes beside itself in the apps folder while it runs
// (the notify app's banner store, on Linux); it goes with the app.
std::vector<std::string> made_beside(const std::string& app);

// The first entry in the app folder that the install does not place there
// (a file the user added, say), as a path below the folder; none when the
// folder holds only the app's own files, or is not there. The error is the
// system's text for a folder that cannot be listed.
Result<std::optional<std::string>> unplaced_entry(const std::string& app);


// The build step that makes the notify app's chimes, named when one is missing.
extern const std::string_view sounds_step;

// The compiler's arguments; the folder holds the app's one source file.
std::vector<std::string> compile_args(const HelperSpec& spec, const std::string& folder, const std::string& output);
// Runs a build tool to its end: "<label>: <error>" when it cannot start,
// "<label> failed: <stderr>" on a non-zero exit.
Status run(const std::vector<std::string>& command, std::string_view label);

// The built notify app is missing or older than one of its inputs.
bool notify_stale(const std::string& apps, const std::string& source);

// How a bundle is copied with its links, modes and extended attributes:
// ditto on macOS, cp -a where there is no ditto. Found on PATH, like
// codesign and the compiler.
std::vector<std::string> copy_command(const std::string& from, const std::string& to);

}  // namespace qm::install::helpers
