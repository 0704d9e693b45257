#include "core/install/uninstall.hpp"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/manifest.hpp"
#include "core/install/uninstall_plan.hpp"

namespace qm::install {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

json::Json texts(const std::vector<std::string>& items) {
    json::Json a = json::Json::array();
    for (const auto& s : items) a.push_back(json::text(s));
    return a;
}

}  // namespace

json::Json to_json(const UndoView& v) {
    json::Json j = json::Json::object();
    j["action"] = json::text(v.action);
    j["path"] = json::text(v.path);
    j["detail"] = json::text(v.detail);
    return j;
}

json::Json to_json(const UninstallPreview& v) {
    json::Json j = json::Json::object();
    j["installed"] = v.installed;
    json::Json steps = json::Json::array();
    for (const auto& s : v.steps) steps.push_back(to_json(s));
    j["steps"] = std::move(steps);
    j["error"] = v.error ? json::text(*v.error) : json::Json(nullptr);
    return j;
}

json::Json to_json(const UninstallOutcome& v) {
    json::Json j = json::Json::object();
    j["ok"] = v.ok;
    j["messages"] = to_json(v.messages);
    j["errors"] = texts(v.errors);
    return j;
}

Result<std::optional<Uninstall>> uninstall_ops(const std::string& home) {
    auto m = install::io::read_manifest(home);
    if (!m) return m;
    if (!*m) return std::optional<Uninstall>{};
    std::string backups = install::io::backups_dir(home);
    auto read_backup = [&](const std::string& name) { return files::read_optional(backups + "/" + name, false); };
    auto steps = plan_uninstall(**m, install::io::read_entry, read_backup);
    return std::optional<Uninstall>(Uninstall{std::move(**m), std::move(steps)});
}

UndoView undo_view(const UndoOp& op, const std::string& home) {
    auto t = [&](const std::string& p) { return tilde(p, home); };
    return std::visit(overloaded{
                          [&](const undo_op::Bootout& o) { return UndoView{"bootout", t(o.path), o.label}; },
                          [&](const undo_op::Remove& o) { return UndoView{"remove", t(o.path), ""}; },
                          [&](const undo_op::RemoveDir& o) { return UndoView{"remove", t(o.path) + "/", ""}; },
                          [&](const undo_op::Restore& o) { return UndoView{"restore", t(o.path), o.why}; },
                          [&](const undo_op::Relink& o) { return UndoView{"relink", t(o.path), o.target}; },
                          [&](const undo_op::Rmdir& o) { return UndoView{"rmdir", t(o.path), "if empty"}; },
                          [&](const undo_op::Note& o) { return UndoView{"note", "", o.text}; },
                      },
                      op);
}

UninstallPreview uninstall_preview(const std::string& home) {
    UninstallPreview p;
    auto ops = uninstall_ops(home);
    if (!ops) {
        p.installed = true;
        p.error = ops.error();
        return p;
    }
    if (!*ops) return p;
    p.installed = true;
    for (const auto& op : (*ops)->steps) p.steps.push_back(undo_view(op, home));
    p.steps.push_back(UndoView{"remove", tilde(install::io::manifest_path(home), home),
                               "and " + tilde(install::io::backups_dir(home), home) + "/"});
    return p;
}

UninstallOutcome uninstall_apply(const std::string& home, const Services& services) {
    UninstallOutcome out;
    auto ops = uninstall_ops(home);
    if (!ops) {
        out.errors.push_back(ops.error());
        return out;
    }
    if (!*ops) {
        out.ok = true;
        out.messages.push_back(Message::info("nothing to undo"));
        return out;
    }
    std::vector<std::string> deferred;
    auto sys = [&](const std::string& path) { out.errors.push_back(path + ": " + os_error(errno)); };
    for (const auto& op : (*ops)->steps) {
        std::visit(overloaded{
                       [&](const undo_op::Bootout& o) {
                           if (services.skip)
                               out.messages.push_back(Message::skipped("launchctl bootout " + o.label +
                                                                       " (HOME is not your login home)"));
                           else
                               (void)services.bootout(o.label);
                       },
                       [&](const undo_op::Remove& o) {
                           if (::unlink(o.path.c_str()) != 0) sys(o.path);
                       },
                       [&](const undo_op::RemoveDir& o) {
                           std::error_code ec;
                           std::filesystem::remove_all(o.path, ec);
                           if (ec) out.errors.push_back(o.path + ": " + os_error(ec.value()));
                       },
                       [&](const undo_op::Restore& o) {
                           if (auto s = install::io::write_atomic(o.path, o.bytes, o.mode); !s)
                               out.errors.push_back(s.error());
                       },
                       [&](const undo_op::Relink& o) {
                           (void)::unlink(o.path.c_str());
                           if (::symlink(o.target.c_str(), o.path.c_str()) != 0) sys(o.path);
                       },
                       [&](const undo_op::Rmdir& o) { deferred.push_back(o.path); },
                       [&](const undo_op::Note&) {},
                   },
                   op);
    }
    if (!out.errors.empty()) return out;
    // The backups go only once the manifest that names them is gone: a
    // manifest left behind must still find every byte it promises.
    std::string mpath = install::io::manifest_path(home);
    if (::unlink(mpath.c_str()) != 0 && errno != ENOENT) {
        sys(mpath);
        return out;
    }
    std::error_code ec;
    std::filesystem::remove_all(install::io::backups_dir(home), ec);
    for (const auto& d : deferred) (void)::rmdir(d.c_str());
    out.messages.push_back(Message::info("uninstalled."));
    out.ok = true;
    return out;
}

}  // namespace qm::install
