#pragma once
// HTTPS GET through libcurl for the updater: https only (redirects too),
// certificates always checked, a connect time-out, a stall time-out, a
// whole-transfer time-out and a cap on the body's size. A limit libcurl
// refuses to take fails the transfer before it starts.
#include <cstddef>
#include <string>

#include "core/base/result.hpp"

namespace qm::update {

struct Limits {
    long connect_seconds = 30;
    long stall_seconds = 60;        // no byte at all for this long ends the transfer
    long total_seconds = 30 * 60;
    size_t max_bytes = 512u << 20;  // a body longer than this is refused
};

struct Response {
    long status = 0;
    std::string body;
};

// `ca_file`: the only roots to trust instead of the system's (empty: the
// system's). Any HTTP status is an answer; the error is for transfers that
// could not be made ("{url}: {reason}").
Result<Response> get(const std::string& url, const Limits& limits, const std::string& ca_file = {});

// The same, with the body written to `fd` as it arrives instead of held in
// memory. Answers the HTTP status.
Result<long> get_to(const std::string& url, int fd, const Limits& limits, const std::string& ca_file = {});

}  // namespace qm::update
