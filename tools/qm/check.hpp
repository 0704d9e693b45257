#pragma once
// The question check: does an agent's last message need the user ("NEEDS")
// or only report ("FYI")? This is the on-machine check; nothing leaves it.
#include <string>
#include <string_view>

namespace qm::tool {

struct Verdict {
    std::string verdict;  // "NEEDS" or "FYI"
    std::string why;
};

Verdict local_check(std::string_view message);

}  // namespace qm::tool
