#pragma once
// What the page's bridge is on every carrier (the app's web view, the test
// server's loopback HTTP): the window.qm script around a carrier-specific
// send, the call and answer formats, the shell's service names and the rules
// its services keep. Needs no display, so the test server links it alone.
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace qm::bridge {

// The header every page is served with.
inline constexpr const char* content_security_policy = "default-src 'self'";
// The names the page uses for the shell's own services.
inline constexpr const char* svc_pick_folder = "shell:pick_folder";
inline constexpr const char* svc_message = "shell:message";
inline constexpr const char* svc_open_url = "shell:open_url";
bool is_service(std::string_view cmd);

// The script that defines window.qm: invoke(cmd, args), pickFolder(opts),
// message(text, opts), openUrl(url), each a Promise that resolves with the
// answer or rejects with the error text. `send` is script text defining
// `send(body)`: it carries one call's JSON text and resolves with the
// answer's envelope text.
std::string script(std::string_view send);

// One call from the page: {"cmd": name, "args": {...}} ("args" may be absent).
struct Call {
    std::string cmd;
    json::Json args;
};
Result<Call> parse_call(std::string_view text);

// {"ok":true,"value":<answer>} or {"ok":false,"error":"<text>"}.
std::string envelope(const Result<std::string>& answer);

// A text argument of a service call; "" when absent or not a text.
std::string arg_text(const json::Json& args, const char* key);

// Only an absolute https URL with a host may leave the shell.
bool is_https_url(std::string_view url);
// Why any other URL was not opened.
std::string refuse_url(std::string_view url);

}  // namespace qm::bridge
