/*
 * Puts each companion app into an apps folder, either by copying a prebuilt bundle kept beside the
 * source tree or by building one from source, and judges a bundle already there. install_app takes
 * copy_app whenever the prebuilt bundle folder exists and build_app otherwise; both clear the
 * target bundle first and clear it again on any failure, so a failed placement leaves no part of
 * it behind. On macOS a copy is verified with codesign and a build is ad-hoc signed; elsewhere a
 * copy is checked byte for byte against the prebuilt executable. unplaced_entry and notify_stale
 * tell callers whether a bundle holds files the layout does not place, and whether its executable
 * is older than its inputs.
 */
#include "core/install/apps.hpp"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/install/manifest.hpp"
#include "core/install/model.hpp"
#include "core/install/setup_ctx.hpp"
#include "qm_companion_flags.hpp"

namespace qm::install::helpers {

namespace fs = std::filesystem;

namespace {

// Written verbatim as Contents/Info.plist by fill_app; the executable it names is the one compiled
// to Contents/MacOS/<spec name>.
constexpr std::string_view notify_info_plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>       <string>QuiltmarkNotify</string>
  <!-- Not com.quiltmark.notify: macOS denied that identifier notification
       authorization for good and it can never be un-denied, so it is retired
       rather than reused. -->
  <key>CFBundleIdentifier</key>       <string>com.quiltmark.agentnotify</string>
  <key>CFBundleName</key>             <string>Quiltmark Agents</string>
  <key>CFBundleDisplayName</key>      <string>Quiltmark Agents</string>
  <key>CFBundleIconFile</key>         <string>icon</string>
  <key>CFBundlePackageType</key>      <string>APPL</string>
  <key>CFBundleShortVersionString</key> <string>1.0</string>
  <key>CFBundleVersion</key>          <string>1</string>
  <key>LSMinimumSystemVersion</key>   <string>13.0</string>
  <key>LSUIElement</key>              <true/>
  <key>NSHighResolutionCapable</key>  <true/>
</dict>
</plist>
)";

// The minimum system version here matches the macOS 14 target triple in pill_spec.
constexpr std::string_view pill_info_plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>       <string>QuiltmarkPill</string>
  <key>CFBundleIdentifier</key>       <string>com.quiltmark.pill</string>
  <key>CFBundleName</key>             <string>Quiltmark Pill</string>
  <key>CFBundleIconFile</key>         <string>icon</string>
  <key>CFBundlePackageType</key>      <string>APPL</string>
  <key>CFBundleShortVersionString</key> <string>1.0</string>
  <key>CFBundleVersion</key>          <string>1</string>
  <key>LSMinimumSystemVersion</key>   <string>14.0</string>
  <!-- LSUIElement: no Dock tile, no menu bar. It is an overlay, not an app. -->
  <key>LSUIElement</key>              <true/>
  <key>NSHighResolutionCapable</key>  <true/>
</dict>
</plist>
)";

// There is no code signing on Linux: a copy is good when its executable is a
// regular file holding the prebuilt one's bytes.
Status check_copy(const std::string& prebuilt, const std::string& target) {
    // Only the executables are compared; the plist, icon and sounds of the copy are not checked.
    std::string from = executable(prebuilt);
    std::string to = executable(target);
    io::Entry want = io::read_entry(from);
    if (want.kind != io::Entry::Kind::File) return fail("copy check failed: " + from + " is not a regular file");
    io::Entry got = io::read_entry(to);
    // A link, a folder or a missing file at the target fails the check just as differing bytes do.
    if (got.kind != io::Entry::Kind::File || got.bytes != want.bytes)
        return fail("copy check failed: " + to + " is not a copy of " + from);
    return {};
}

std::string err_text(const std::error_code& ec) { return os_error(ec.value()); }

// Files are copied with their bytes and permission bits; an existing one is replaced.
Status copy_into(const std::string& from, const std::string& to, std::string_view label) {
    std::error_code ec;
    // Without overwrite_existing, copy_file reports an error when the target already exists.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(std::string(label) + ": " + err_text(ec));
    return {};
}

std::optional<struct timespec> mtime(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // stat follows links, so a linked path reports its target's time; nullopt when the path cannot
    // be statted.
    return st.st_mtim;
}

bool newer(const struct timespec& a, const struct timespec& b) {
    // Seconds decide first, then nanoseconds; equal times are not newer, so {5 s, 10 ns} against
    // {5 s, 10 ns} is false.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool iequals(std::string_view a, std::string_view b) {
    // ASCII case folding through unsigned char, so "Notify" and "NOTIFY" both equal "notify".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Only the notify spec has sounds set; fill_app and unplaced_entry both key their sound files on
// that flag.
const HelperSpec notify_spec{"QuiltmarkNotify", "com.quiltmark.agentnotify", "arm64-apple-macos13.0",
                             notify_info_plist, true};
const HelperSpec pill_spec{"QuiltmarkPill", "com.quiltmark.pill", "arm64-apple-macos14.0", pill_info_plist, false};

std::optional<HelperSpec> by_name(std::string_view name) {
    // The full names and their ".app" forms match only exactly as written; the short names match
    // in any letter case.
    if (name == "QuiltmarkNotify" || name == "QuiltmarkNotify.app" || iequals(name, "notify")) return notify_spec;
    if (name == "QuiltmarkPill" || name == "QuiltmarkPill.app" || iequals(name, "pill")) return pill_spec;
    return std::nullopt;
}

std::string source_file(const HelperSpec& spec, std::string_view source) {
    // The helper's single source file, under the notify folder of `source`, with the extension
    // source_ext supplies.
    return files::join(source, "notify/" + std::string(spec.name) + std::string(source_ext));
}

// Two folders up from `source`, where a release bundle keeps its prebuilt apps.
std::string helpers_dir(std::string_view source) { return files::join(source, "../../Helpers"); }

std::string executable(const std::string& app) {
    std::string name(files::base_name(app));
    // The bundle name without ".app" names the executable: "/a/Foo.app" gives
    // "/a/Foo.app/Contents/MacOS/Foo".
    if (name.ends_with(".app")) name.resize(name.size() - 4);
    return files::join(app, "Contents/MacOS/" + name);
}

std::vector<std::string> made_beside(const std::string& app) {
    // Only the notify bundle has such a path, and only when host::banner_store is non-empty; it
    // sits in the same folder as the app.
    if (files::base_name(app) != std::string(notify_spec.name) + ".app" || !*host::banner_store) return {};
    return {files::join(files::parent(app), host::banner_store)};
}

// The first path relative to the bundle that the known layout does not place; nullopt when the
// bundle is missing or holds only placed entries.
Result<std::optional<std::string>> unplaced_entry(const std::string& app) {
    std::string name(files::base_name(app));
    if (name.ends_with(".app")) name.resize(name.size() - 4);
    auto spec = by_name(name);
    // The layout build_app makes, and a release bundle's apps have.
    std::set<std::string> folders{"Contents", "Contents/MacOS", "Contents/Resources"};
    std::set<std::string> placed{"Contents/Info.plist", "Contents/MacOS/" + name, "Contents/Resources/icon.icns"};
    // by_name also accepts short names, but only a bundle named exactly as its spec is allowed the
    // sound files.
    if (spec && spec->name == name && spec->sounds) {
        for (std::string_view s : sound_names) placed.insert("Contents/Resources/" + std::string(s) + ".aiff");
        // Allowed though fill_app copies it only when the system sound file exists.
        placed.insert("Contents/Resources/Pop.aiff");
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(app, ec), end;
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    for (; !ec && it != end; it.increment(ec)) {
        // Strips the bundle path and its separator, so entries are compared as "Contents/…".
        std::string rel = it->path().string().substr(app.size() + 1);
        // symlink_status does not follow links, so a link is neither directory nor regular file
        // and is never counted as placed.
        auto type = it->symlink_status(ec).type();
        if (ec) break;
        // Skipped whole, without descending, and only on macOS, where codesign writes it.
        if (host::is_macos && rel == "Contents/_CodeSignature" && type == fs::file_type::directory) {
            it.disable_recursion_pending();  // codesign's
            continue;
        }
        bool ours = type == fs::file_type::directory ? folders.contains(rel)
                                                     : type == fs::file_type::regular && placed.contains(rel);
        // Any other entry, an unknown folder included, ends the walk at the first one met.
        if (!ours) return std::optional<std::string>(rel);
    }
    // An error from symlink_status or from advancing the walk is reported rather than taken as a
    // clean bundle.
    if (ec) return fail(err_text(ec));
    return std::nullopt;
}

const std::string_view sounds_step = notify_sounds_step;

std::vector<std::string> copy_command(const std::string& from, const std::string& to) {
    // cp -a keeps modes, links and times, as ditto does on macOS.
    if constexpr (host::is_macos) return {"ditto", from, to};
    return {"cp", "-a", from, to};
}

Result<std::string> install_app(const HelperSpec& spec, const std::string& source, const std::string& apps) {
    std::string helpers = helpers_dir(source);
    // A prebuilt bundle wins whenever its folder exists; only then is nothing compiled.
    if (files::is_dir(files::join(helpers, std::string(spec.name) + ".app"))) return copy_app(spec, helpers, apps);
    return build_app(spec, source, apps);
}

Result<std::string> copy_app(const HelperSpec& spec, const std::string& helpers, const std::string& apps) {
    std::string bundle = std::string(spec.name) + ".app";
    std::string prebuilt = files::join(helpers, bundle);
    if (!files::is_dir(prebuilt)) return fail("no " + prebuilt + " in this bundle");
    std::error_code ec;
    fs::create_directories(apps, ec);
    if (ec) return fail(apps + ": " + err_text(ec));
    std::string target = files::join(apps, bundle);
    // A bundle that cannot be removed here makes the copy below fail, and that failure is what
    // gets reported.
    fs::remove_all(target, ec);  // a failure shows in the copy below
    auto copied = [&]() -> Status {
        if (auto ok = run(copy_command(prebuilt, target), "ditto"); !ok) return ok;
        if constexpr (host::is_macos) return run({"codesign", "--verify", "--strict", target}, "codesign --verify");
        return check_copy(prebuilt, target);
    }();
    if (!copied) {
        // A copy that failed part-way or is refused is not recorded, so
        // nothing of it may stay either.
        fs::remove_all(target, ec);
        return copied.error();
    }
    return target;
}

namespace {

// The app's files into the folder `app`, which build_app has just emptied.
Status fill_app(const HelperSpec& spec, const std::string& source, const std::string& icon, const std::string& app) {
    std::error_code ec;
    std::string macos = files::join(app, "Contents/MacOS");
    std::string resources = files::join(app, "Contents/Resources");
    for (const auto& dir : {macos, resources}) {
        // create_directories also makes the bundle folder and Contents on the way.
        fs::create_directories(dir, ec);
        if (ec) return fail(dir + ": " + err_text(ec));
    }
    {
        // A fresh bundle folder: nothing to replace, so a plain write.
        std::string plist = files::join(app, "Contents/Info.plist");
        // O_NOFOLLOW refuses a link at the plist path, and O_TRUNC empties any file already there.
        files::Fd fd(::open(plist.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) return fail("Info.plist: " + os_error(errno));
        if (int err = files::write_all(fd.fd, spec.info_plist)) return fail("Info.plist: " + os_error(err));
    }
    if (auto ok = copy_into(icon, files::join(resources, "icon.icns"), "icon"); !ok) return ok;
    if (spec.sounds) {
        for (std::string_view s : sound_names) {
            std::string from = files::join(source, "notify/sounds/" + std::string(s) + ".aiff");
            // One missing sound fails the whole build and names the step that produces the sounds.
            if (!files::is_file(from)) return fail("missing " + from + " — run " + std::string(sounds_step));
            if (auto ok = copy_into(from, files::join(resources, std::string(s) + ".aiff"), s); !ok)
                return ok;
        }
        // The system sound is optional: when it is absent the bundle simply has no Pop.aiff.
        if (files::is_file(std::string(system_pop)))
            if (auto ok = copy_into(std::string(system_pop), files::join(resources, "Pop.aiff"), "Pop"); !ok)
                return ok;
    }
    std::vector<std::string> compile{std::string(companion_compiler)};
    // The output path is the one executable() derives, so check_copy and unplaced_entry find what
    // was compiled.
    auto args = compile_args(spec, files::join(source, "notify"), files::join(macos, std::string(spec.name)));
    compile.insert(compile.end(), args.begin(), args.end());
    if (auto ok = run(compile, companion_compiler); !ok) return ok;
    if constexpr (host::is_macos)
        return run({"codesign", "--force", "--sign", "-", "--identifier", std::string(spec.bundle_id), app}, "codesign");
    return {};
}

}  // namespace

Result<std::string> build_app(const HelperSpec& spec, const std::string& source, const std::string& apps) {
    std::string icon = files::join(source, "../app/icons/icon.icns");
    if (!files::is_file(icon)) return fail("missing icon at " + icon);
    std::string app = files::join(apps, std::string(spec.name) + ".app");
    std::error_code ec;
    // fill_app expects an empty bundle folder; clearing it here also drops files left by an older
    // build.
    fs::remove_all(app, ec);
    if (auto ok = fill_app(spec, source, icon, app); !ok) {
        // A build that failed part-way is not recorded, so nothing of it may stay.
        fs::remove_all(app, ec);
        return ok.error();
    }
    return app;
}

std::vector<std::string> compile_args(const HelperSpec& spec, const std::string& folder, const std::string& output) {
    // The arguments run in this order: options, then target or include folder, then output and
    // source, then any host build flags.
    std::vector<std::string> args{"-O2", "-std=c++23"};
    if constexpr (host::is_macos) {
        args.insert(args.end(), {"-target", std::string(spec.target)});
    } else {
        // The target triples name Apple's platform; here the compiler builds
        // for its own host, with the checkout's root (folder is
        // <root>/resources/scripts/notify) for the sources the one file pulls in.
        args.insert(args.end(), {"-I", files::join(folder, "../../..")});
    }
    args.insert(args.end(), {"-o", output, files::join(folder, std::string(spec.name) + std::string(source_ext))});
    if constexpr (!host::is_macos) {
        // Any spec not named as the notify spec gets the pill flags.
        const auto& flags = spec.name == notify_spec.name ? notify_build_flags : pill_build_flags;
        args.insert(args.end(), flags.begin(), flags.end());
    }
    return args;
}

Status run(const std::vector<std::string>& command, std::string_view label) {
    proc::Cmd cmd;
    // `command` must be non-empty: its first word is the program to run.
    cmd.program = command.front();
    cmd.args.assign(command.begin() + 1, command.end());
    auto out = proc::run(cmd);
    if (!out) return out.context(std::string(label) + ": ");
    // A command that ran but did not succeed fails with its trimmed error output; one that could
    // not be started fails with the label as context.
    if (!out->ok()) return fail(std::string(label) + " failed: " + std::string(trim(lossy_utf8(out->err))));
    return {};
}

bool notify_stale(const std::string& apps, const std::string& source) {
    // A missing or unreadable executable always counts as stale.
    auto built = mtime(files::join(apps, "QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify"));
    if (!built) return true;
    std::vector<std::string> inputs{source_file(notify_spec, source)};
    std::error_code ec;
    // If the sounds folder cannot be read, only the source file is compared.
    for (fs::directory_iterator it(files::join(source, "notify/sounds"), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() == ".aiff") inputs.push_back(it->path().string());
    }
    for (const auto& in : inputs)
        if (auto t = mtime(in); t && newer(*t, *built)) return true;
    return false;
}

}  // namespace qm::install::helpers
