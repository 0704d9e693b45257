#pragma once
// The install manifest file "install-manifest.json" in the application data
// folder: its exact pretty text, its reading rules, and the installer's
// atomic writer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/install/model.hpp"

namespace qm::install::io {

using install::Manifest;
using install::Record;

inline constexpr std::string_view app_data_rel = "Library/Application Support/quiltmark";

// home/"Library/Application Support/quiltmark"
std::string app_data_dir(std::string_view home);
// .../install-manifest.json
std::string manifest_path(std::string_view home);
// .../install-backups
std::string backups_dir(std::string_view home);

json::Json to_json(const install::Before& b);
json::Json to_json(const Record& r);
json::Json to_json(const Manifest& m);
Result<install::Before> before_from_json(const json::Json& v);
Result<Record> record_from_json(const json::Json& v);
Result<Manifest> manifest_from_json(const json::Json& v);
// The file's text: the installer's pretty JSON form.
std::string manifest_text(const Manifest& m);

// Only a missing file reads as the empty manifest; a file that exists but
// cannot be read or is not a manifest fails with
// "{path}: unreadable manifest ({reason}); not touching anything".
Result<Manifest> load_manifest(std::string_view home);
// None when there is no manifest file (a fresh machine); else load_manifest.
Result<std::optional<Manifest>> read_manifest(std::string_view home);
// Creates the application data folder and replaces the file atomically (0644).
Status save_manifest(std::string_view home, const Manifest& m);

// The installer's fixed sibling of a path it replaces: ".{name}.qm-install.tmp"
// in the same folder, so an interrupted run leaves one name to clear.
std::string install_tmp(std::string_view path);
// Whether the path's last part is such a sibling's name.
bool is_install_tmp(std::string_view path);
// Replaces `path` through its install_tmp sibling, which gets `mode` before
// the rename; `ready` as for files::write_atomic.
Status write_atomic(const std::string& path, std::string_view bytes, uint32_t mode,
                    const std::function<Status()>& ready = {});
// The same, made in the open folder `at` that holds `path`.
Status write_atomic_at(int at, const std::string& path, std::string_view bytes, uint32_t mode,
                       const std::function<Status()>& ready = {});

}  // namespace qm::install::io
