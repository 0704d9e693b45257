/*
 * Builds the error texts the argument reader returns, finds a key in a call's JSON object, and
 * reads the narrower integer widths and secret texts out of JSON. Each unsigned width goes through
 * one shared reader given that width's maximum, and is narrowed only after the reader accepts it.
 */
#include "app/args.hpp"

namespace qm::args {

std::string invalid(std::string_view key, std::string_view cmd, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(what);
}

std::string missing_key(std::string_view cmd, std::string_view key) {
    return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

const Json* find(const Args& a, std::string_view key) {
    if (!a.obj.is_object()) return nullptr;
    auto it = a.obj.find(std::string(key));
    return it == a.obj.end() ? nullptr : &*it;
}

Result<uint8_t> Wire<uint8_t>::read(const Json& v) {
    // UINT8_MAX is passed as the bound, so the value has been checked before the cast below
    // narrows it.
    auto r = json::read_u64(v, "u8", UINT8_MAX);
    if (!r) return r.error();
    return static_cast<uint8_t>(*r);
}

Result<uint32_t> Wire<uint32_t>::read(const Json& v) {
    auto r = json::read_u64(v, "u32", UINT32_MAX);
    if (!r) return r.error();
    return static_cast<uint32_t>(*r);
}

Result<Secret> Wire<Secret>::read(const Json& v) {
    // The error names only the JSON kind, never the value, so a mistyped key is not repeated in
    // the message.
    if (!v.is_string()) return fail("invalid type: " + json::kind(v) + ", expected a string");
    return Secret{v.get<std::string>()};
}

}  // namespace qm::args
