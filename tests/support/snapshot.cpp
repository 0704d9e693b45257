/*
 * Walks a tree without following links. For each entry it records the kind, the permission bits
 * and the content, keyed by the path below the root, and diff compares two such maps path by path.
 */
#include "tests/support/snapshot.hpp"

#include <filesystem>
#include <sys/stat.h>

#include "tests/support/testenv.hpp"

namespace qm::test {

Snapshot snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    Snapshot s;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
        std::string p = it->path().string();
        struct stat st{};
        // An entry that vanished or cannot be read by lstat between listing and lstat is left out
        // of the snapshot.
        if (::lstat(p.c_str(), &st) != 0) continue;
        Node n{'?', static_cast<unsigned>(st.st_mode & 07777), {}};
        if (S_ISLNK(st.st_mode)) n = {'l', 0, fs::read_symlink(p).string()};
        else if (S_ISDIR(st.st_mode)) n.type = 'd';
        else if (S_ISREG(st.st_mode)) n = {'f', n.mode, read_file(p)};
        // Example: root "/tmp/x" and entry "/tmp/x/a/b" give the key "/a/b".
        s[p.substr(root.size())] = n;
    }
    return s;
}

std::string diff(const Snapshot& a, const Snapshot& b) {
    std::string out;
    for (const auto& [k, v] : a)
        if (!b.contains(k)) out += "gone: " + k + "\n";
        else if (!(b.at(k) == v)) out += "changed: " + k + "\n";
    for (const auto& [k, v] : b)
        if (!a.contains(k)) out += "new: " + k + "\n";
    return out;
}

}  // namespace qm::test
