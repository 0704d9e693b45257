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

Result<std::string> string(const Args& a, std::string_view key) {
    return required<std::string>(a, key, json::read_string);
}

Result<std::optional<std::string>> opt_string(const Args& a, std::string_view key) {
    return optional<std::string>(a, key, json::read_string);
}

Result<bool> boolean(const Args& a, std::string_view key) {
    return required<bool>(a, key, json::read_bool);
}

Result<uint8_t> u8(const Args& a, std::string_view key) {
    return required<uint8_t>(a, key, [](const Json& v) -> Result<uint8_t> {
        auto r = json::read_u64(v, "u8", UINT8_MAX);
        if (!r) return fail(r.error());
        return static_cast<uint8_t>(*r);
    });
}

Result<uint32_t> u32(const Args& a, std::string_view key) {
    return required<uint32_t>(a, key, [](const Json& v) -> Result<uint32_t> {
        auto r = json::read_u64(v, "u32", UINT32_MAX);
        if (!r) return fail(r.error());
        return static_cast<uint32_t>(*r);
    });
}

Result<uint64_t> usize(const Args& a, std::string_view key) {
    return required<uint64_t>(a, key, [](const Json& v) { return json::read_u64(v, "usize", UINT64_MAX); });
}

}  // namespace qm::args
