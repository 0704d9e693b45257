#pragma once
// The steps that undo what the install manifest records, and only that:
// launch agents unloaded first, then files, links and bundles newest first,
// then the folders the install made, innermost first. Reads the disk only
// through the probe and the backup reader; changes nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/install/model.hpp"

namespace qm::install {

// The bytes of a backup file named in a record, or none when it cannot be read.
using BackupReader = std::function<std::optional<std::string>(const std::string& name)>;

// Whether a path's folders lead to a place inside the home folder: 0, EXDEV
// when they lead out of it, or why they could not be followed.
using Reach = std::function<int(const std::string& path)>;

// Only paths inside `home` are touched, by their text and, when `reach` is
// given, by where their folders lead; any other record is a note.
std::vector<UndoOp> plan_uninstall(const Manifest& manifest, const std::string& home, const Probe& probe,
                                   const BackupReader& read_backup, const Reach& reach = {});

}  // namespace qm::install
