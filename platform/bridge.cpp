/*
 * Builds and reads the page's bridge protocol. script wraps a carrier's send into a frozen
 * window.qm, and each helper posts {cmd, args} and then resolves or rejects on the answer's ok
 * field. parse_call turns that text back into a command and its arguments, and envelope wraps a
 * handler's result in the form the script unwraps. The URL helpers guard the open-url service.
 */
#include "platform/bridge.hpp"

#include <glib.h>

namespace qm::bridge {

bool is_service(std::string_view cmd) {
    return cmd == svc_pick_folder || cmd == svc_message || cmd == svc_open_url;
}

std::string script(std::string_view send) {
    return "(() => {\n" + std::string(send) + R"JS(
  const call = (cmd, args) =>
    send(JSON.stringify({ cmd, args: args ?? {} })).then((text) => {
      const a = JSON.parse(text);
      if (a.ok) return a.value;
      throw a.error;
    });
  const qm = Object.freeze({
    invoke: (cmd, args) => call(cmd, args),
    pickFolder: (opts) => call('shell:pick_folder', opts ?? {}),
    message: (text, opts) => call('shell:message', { ...(opts ?? {}), text: String(text) }),
    openUrl: (url) => call('shell:open_url', { url: String(url) }),
  });
  Object.defineProperty(window, 'qm', { value: qm, enumerable: true });
})();
)JS";
}

Result<Call> parse_call(std::string_view text) {
    auto call = json::parse(text);
    // The reader's own text says what is wrong ("duplicate field `id`").
    if (!call) return call.error();
    if (!call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string())
        return fail("bridge: a call is {\"cmd\": name, \"args\": {...}}");
    auto args = call->find("args");
    // A missing args becomes an empty object, and a present one is kept whatever its type;
    // arg_text gives "" for a non-object.
    return Call{(*call)["cmd"].get<std::string>(), args != call->end() ? *args : json::Json::object()};
}

std::string envelope(const Result<std::string>& answer) {
    // The value is spliced in as raw text, so it must already be JSON, such as "null". The error
    // text is escaped through json::text.
    if (answer) return "{\"ok\":true,\"value\":" + *answer + "}";
    json::Json e = json::Json::object();
    e["ok"] = false;
    e["error"] = json::text(answer.error());
    return json::dump(e);
}

std::string arg_text(const json::Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_https_url(std::string_view url) {
    std::string u(url);
    GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    bool ok = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 && g_uri_get_host(parsed) &&
              *g_uri_get_host(parsed);
    g_uri_unref(parsed);
    return ok;
}

std::string refuse_url(std::string_view url) {
    return "refusing to open " + json::dump(json::text(url)) + ": only https links open";
}

}  // namespace qm::bridge
