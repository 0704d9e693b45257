/*
 * Looks up parsed options by name in Args, and reads all of standard input into a string.
 */
#include "tools/qm/args.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qm::tool {

bool Args::has(std::string_view name) const {
    // has compares the option name only, so a switch and a value-taking option count alike.
    return std::any_of(opts.begin(), opts.end(), [&](const auto& o) { return o.first == name; });
}

std::optional<std::string> Args::value(std::string_view name) const {
    for (const auto& o : opts)
        if (o.first == name) return o.second;
    return std::nullopt;
}

std::string read_stdin() {
    std::string out;
    char buf[65536];
    for (;;) {
        // An interrupted read is retried. Any other error ends the loop like end of input, and the
        // bytes read so far are returned.
        ssize_t r = ::read(0, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace qm::tool
