#pragma once
// Everything under a folder, links not followed: what a test compares to
// prove that a run kept every byte, mode and link of a tree.
#include <map>
#include <ostream>
#include <string>

namespace qm::test {

struct Node {
    char type = '?';  // f file, l link, d folder, ? anything else
    unsigned mode = 0;  // permission and set-id bits (0 for a link)
    std::string data;   // a file's bytes, a link's target
    bool operator==(const Node&) const = default;
};
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.type << " " << std::oct << n.mode << std::dec << " " << n.data; }
// Keyed by the path below the root ("/a/b").
using Snapshot = std::map<std::string, Node>;

Snapshot snapshot(const std::string& root);
// One line per path that is gone, changed or new from `a` to `b`; empty when equal.
std::string diff(const Snapshot& a, const Snapshot& b);

}  // namespace qm::test
