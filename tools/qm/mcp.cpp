// A minimal MCP server over standard input and output: newline-delimited
// JSON-RPC 2.0, answering the handshake with an empty tool list.
#include <iostream>
#include <string>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "tools/qm/verbs.hpp"

namespace qm::tool::verb {

namespace {

// Used as the reply's protocolVersion when initialize sends no string version of its own.
constexpr const char* default_protocol = "2024-11-05";

// One message per line, flushed at once so the client gets each reply without waiting for a buffer
// to fill.
void send(const json::Json& msg) { std::cout << json::dump(msg) << "\n" << std::flush; }

json::Json reply(const json::Json& id, json::Json result) {
    json::Json r = json::Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    return r;
}

json::Json error(const json::Json& id, int code, const std::string& message) {
    json::Json r = json::Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = json::Json::object();
    r["error"]["code"] = code;
    r["error"]["message"] = json::text(message);
    return r;
}

// Result for a method the server knows; a null Json means unknown, which mcp turns into a -32601
// error.
json::Json answer(const std::string& method, const json::Json& params) {
    if (method == "initialize") {
        json::Json r = json::Json::object();
        auto v = params.is_object() ? params.find("protocolVersion") : params.end();
        // Echoes the client's requested version back; a missing or non-string value falls back to
        // default_protocol.
        r["protocolVersion"] = params.is_object() && v != params.end() && v->is_string() ? *v : default_protocol;
        r["capabilities"] = json::Json::object();
        r["capabilities"]["tools"] = json::Json::object();
        r["capabilities"]["tools"]["listChanged"] = false;
        r["serverInfo"] = json::Json::object();
        r["serverInfo"]["name"] = "qm";
        r["serverInfo"]["version"] = "0.1.0";
        return r;
    }
    if (method == "ping") return json::Json::object();
    if (method == "tools/list") {
        json::Json r = json::Json::object();
        r["tools"] = json::Json::array();
        return r;
    }
    return json::Json();
}

}  // namespace

Status mcp(const Args&) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (trim(line).empty()) continue;
        auto msg = json::parse(line);
        if (!msg) {
            // Unparsable input has no readable id, so the error carries a null one.
            send(error(nullptr, -32700, "Parse error"));
            continue;
        }
        if (!msg->is_object() || !msg->contains("method") || !(*msg)["method"].is_string()) {
            // An object holding result or error is a response from the client rather than a
            // request, so it gets no answer.
            if (msg->is_object() && (msg->contains("result") || msg->contains("error"))) continue;
            // The id is echoed when present so the client can match the error to its message;
            // otherwise it is null.
            send(error(msg->is_object() && msg->contains("id") ? (*msg)["id"] : json::Json(), -32600,
                       "Invalid Request"));
            continue;
        }
        // Notifications carry no id and get no answer.
        if (!msg->contains("id")) continue;
        const json::Json& id = (*msg)["id"];
        std::string method = (*msg)["method"].get<std::string>();
        // Missing params act as an empty object, so answer and the tools/call branch test both
        // cases the same way.
        json::Json params = msg->contains("params") ? (*msg)["params"] : json::Json::object();
        // The tool list is empty, so every tools/call fails with -32602 naming the requested tool,
        // or an empty name when none is given as a string.
        if (method == "tools/call") {
            std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                                   ? params["name"].get<std::string>()
                                   : std::string();
            send(error(id, -32602, "Unknown tool: " + name));
            continue;
        }
        json::Json result = answer(method, params);
        if (result.is_null()) send(error(id, -32601, "Method not found: " + method));
        else send(reply(id, std::move(result)));
    }
    // Reached only when standard input closes.
    return {};
}

}  // namespace qm::tool::verb
