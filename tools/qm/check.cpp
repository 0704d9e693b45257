#include "tools/qm/check.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/text.hpp"

namespace qm::tool {

namespace {

// Only the end of a message decides: a long report may quote questions
// along the way, but it asks the user in its closing lines.
constexpr size_t tail_bytes = 400;

constexpr std::string_view asking_phrases[] = {
    "should i",      "shall i",    "would you like", "do you want", "let me know", "please confirm",
    "which option",  "your call",  "can you",        "could you",   "want me to",  "waiting for your",
    "please review",
};

}  // namespace

Verdict local_check(std::string_view message) {
    std::string_view t = trim(message);
    if (t.empty()) return {"FYI", "no message"};
    std::string tail(t.size() > tail_bytes ? t.substr(t.size() - tail_bytes) : t);
    if (tail.find('?') != std::string::npos) return {"NEEDS", "ends with a question"};
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto p : asking_phrases)
        if (tail.find(p) != std::string::npos) return {"NEEDS", "asks for a decision (\"" + std::string(p) + "\")"};
    return {"FYI", "reports without asking"};
}

}  // namespace qm::tool
