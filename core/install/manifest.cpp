/*
 * Reads, writes and locates the installer's manifest: the JSON record of each path an install
 * changed, what stood there before, and how to undo it. Writing goes from Manifest to Record to
 * Before through the to_json overloads, and manifest_text prints the result in the installer's
 * pretty form. Reading goes the other way through json::Record field readers; a Before can be an
 * object or a tag followed by an array, and an enumeration can be a bare string or a one-key map.
 * load_manifest treats only a missing file as empty, and save_manifest creates the data directory
 * before an atomic write through a hidden temporary file beside the target.
 */
#include "core/install/manifest.hpp"

#include <cerrno>
#include <sodium.h>
#include <sys/stat.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/edit_json.hpp"

namespace qm::install::io {

using install::Before;
using install::Kind;
using install::Undo;
using json::Json;

namespace {

// For example, {"missing", "file"} gives "`missing`, `file`", the list used in unknown-variant
// messages.
std::string one_of(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += "`" + std::string(n) + "`";
    }
    return out;
}

// A unit enumeration: its exact lower-case string, or an object of one key
// whose value is null.
template <class E, size_t N>
Result<E> read_unit(const Json& v, const std::array<E, N>& all) {
    // A miss names the unknown string and lists every variant's name in the order of `all`.
    auto lookup = [&](std::string_view s) -> Result<E> {
        for (E e : all)
            if (install::name(e) == s) return e;
        std::string expected;
        for (E e : all) expected += (expected.empty() ? "`" : ", `") + std::string(install::name(e)) + "`";
        return fail("unknown variant `" + std::string(s) + "`, expected one of " + expected);
    };
    if (v.is_string()) return lookup(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // An object must have exactly one key, which names the variant, and null as its value; any
        // non-null value is refused as not a unit.
        if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
        auto it = v.begin();
        auto e = lookup(it.key());
        if (!e) return e;
        if (!it->is_null()) return fail(json::invalid_type(*it, "unit"));
        return e;
    }
    return fail(json::invalid_type(v, "string or map"));
}

// read_unit accepts only the variants listed here, and its error messages name them in this order.
constexpr std::array<Kind, 5> all_kinds = {Kind::Dir, Kind::File, Kind::Symlink, Kind::Launchd, Kind::Bundle};
constexpr std::array<Undo, 7> all_undos = {Undo::Owned,   Undo::ClaudeSettings, Undo::CodexHooks, Undo::CodexToml,
                                           Undo::Ghostty, Undo::LoginRc,        Undo::ClaudeJson};

// Bytes written as lower- or upper-case hexadecimal digits.
Result<std::string> read_hex(const Json& v) {
    auto digits = json::read_string(v);
    if (!digits) return digits;
    // The output holds one byte per two digits. Odd lengths are refused, and the end check refuses
    // any input where decoding stopped before the last digit instead of returning a shortened
    // result.
    std::string bytes(digits->size() / 2, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (digits->size() % 2 != 0 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), digits->data(), digits->size(),
                       nullptr, &len, &end) != 0 ||
        end != digits->data() + digits->size())
        return fail(json::invalid_value(v, "hexadecimal bytes"));
    // len is the number of bytes actually decoded, which is half the digits once the checks above
    // have passed.
    bytes.resize(len);
    return bytes;
}

// A reader of a link's target that refuses what no link can hold: no bytes
// at all, or a NUL, which would cut the target short.
template <class Read>
auto link_target(Read read) {
    // Refuses "" and "a\0b", for example. The check runs on the decoded bytes, so it applies to
    // target_hex as well.
    return [read](const Json& v) -> Result<std::string> {
        auto target = read(v);
        if (!target) return target;
        if (target->empty() || target->find('\0') != std::string::npos)
            return fail(json::invalid_value(v, "a link target"));
        return target;
    };
}

// The fields of one variant of Before, from an object (the tag key is simply
// one more key) or from the array that follows the tag.
Result<Before> before_fields(Before::Tag tag, const Json& body) {
    // Missing and Dir carry no fields, so their body is never read and any extra keys or elements
    // go unchecked.
    if (tag == Before::Tag::Missing) return Before::missing();
    if (tag == Before::Tag::Dir) return Before::dir();
    if (tag == Before::Tag::File) {
        Before b = Before::file({}, 0);
        json::Record r("variant Before::File", 2);
        r.required("backup", b.backup, json::read_string).required("mode", b.mode, json::read_u32);
        if (auto s = r.read(body); !s) return s.error();
        return b;
    }
    Before b = Before::link({});
    std::optional<std::string> bytes;
    json::Record r("variant Before::Link", 1);
    // target is always required, even when target_hex is present; target_hex wins when given,
    // because target then holds only the replaced text form.
    r.required("target", b.target, link_target(json::read_string)).optional("target_hex", bytes, link_target(read_hex));
    if (auto s = r.read(body); !s) return s.error();
    if (bytes) b.target = std::move(*bytes);
    return b;
}

// Only these four exact lower-case strings name a variant of Before.
Result<Before::Tag> read_tag(const Json& v) {
    if (!v.is_string()) return fail(json::invalid_type(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "missing") return Before::Tag::Missing;
    if (s == "file") return Before::Tag::File;
    if (s == "link") return Before::Tag::Link;
    if (s == "dir") return Before::Tag::Dir;
    return fail("unknown variant `" + s + "`, expected one of " + one_of({"missing", "file", "link", "dir"}));
}

}  // namespace

std::string app_data_dir(std::string_view home) { return files::join(home, app_data_rel); }
std::string manifest_path(std::string_view home) { return app_data_dir(home) + "/install-manifest.json"; }
std::string backups_dir(std::string_view home) { return app_data_dir(home) + "/install-backups"; }

Json to_json(const Before& b) {
    Json j = Json::object();
    switch (b.tag) {
        case Before::Tag::Missing: j["kind"] = "missing"; break;
        case Before::Tag::File:
            j["kind"] = "file";
            j["backup"] = json::text(b.backup);
            j["mode"] = b.mode;
            break;
        case Before::Tag::Link:
            j["kind"] = "link";
            j["target"] = json::text(b.target);
            // A target is bytes: one that is not UTF-8 reads replaced above
            // and is kept whole here, so uninstall puts back the very link.
            if (!is_valid_utf8(b.target)) j["target_hex"] = hex_lower(b.target);
            break;
        case Before::Tag::Dir: j["kind"] = "dir"; break;
    }
    return j;
}

Json to_json(const Record& r) {
    Json j = Json::object();
    j["path"] = json::text(r.path);
    // kind and undo are written as bare strings, the first form read_unit accepts.
    j["kind"] = std::string(install::name(r.kind));
    j["undo"] = std::string(install::name(r.undo));
    j["before"] = to_json(r.before);
    if (r.after_sha256) j["after_sha256"] = json::text(*r.after_sha256);
    if (r.label) j["label"] = json::text(*r.label);
    // Written only when set, so a manifest without an edit reads as before.
    if (r.edited) j["edited"] = true;
    return j;
}

Json to_json(const Manifest& m) {
    Json j = Json::object();
    j["version"] = m.version;
    Json comps = Json::array();
    for (const auto& c : m.components) comps.push_back(json::text(c));
    j["components"] = std::move(comps);
    Json recs = Json::array();
    for (const auto& r : m.records) recs.push_back(to_json(r));
    j["records"] = std::move(recs);
    // Like the optional record fields, qm_version is left out when it is unset rather than written
    // as null.
    if (m.qm_version) j["qm_version"] = json::text(*m.qm_version);
    return j;
}

Result<Before> before_from_json(const Json& v) {
    if (v.is_object()) {
        auto it = v.find("kind");
        if (it == v.end()) return fail(json::missing_field("kind"));
        auto tag = read_tag(*it);
        if (!tag) return tag.error();
        return before_fields(*tag, v);
    }
    if (v.is_array()) {
        // An empty array has no tag and is refused. Otherwise the tag's element is dropped and the
        // remaining elements go to before_fields as a new array.
        if (v.empty()) return fail("invalid length 0, expected internally tagged enum Before");
        auto tag = read_tag(v[0]);
        if (!tag) return tag.error();
        return before_fields(*tag, Json(v.begin() + 1, v.end()));
    }
    return fail(json::invalid_type(v, "internally tagged enum Before"));
}

Result<Record> record_from_json(const Json& v) {
    Record rec;
    json::Record r("Record", 6);
    r.required("path", rec.path, json::read_string);
    // Each enumeration field goes through read_unit with its full list of variants.
    r.required("kind", rec.kind, [](const Json& x) { return read_unit(x, all_kinds); });
    r.required("undo", rec.undo, [](const Json& x) { return read_unit(x, all_undos); });
    r.required("before", rec.before, before_from_json);
    r.optional("after_sha256", rec.after_sha256, json::read_string).optional("label", rec.label, json::read_string);
    if (auto s = r.read(v); !s) return s.error();
    // Only ever written as a key of the object form, and read apart from the
    // fields above, so a record in either form reads exactly as before.
    if (v.is_object())
        if (auto it = v.find("edited"); it != v.end() && !it->is_null()) {
            auto edited = json::read_bool(*it);
            if (!edited) return edited.error();
            rec.edited = *edited;
        }
    return rec;
}

Result<Manifest> manifest_from_json(const Json& v) {
    Manifest m;
    json::Record r("Manifest", 4);
    r.required("version", m.version, json::read_u32);
    r.required("components", m.components,
               [](const Json& x) { return json::read_vec<std::string>(x, json::read_string); });
    r.required("records", m.records, [](const Json& x) { return json::read_vec<Record>(x, record_from_json); });
    r.optional("qm_version", m.qm_version, json::read_string);
    if (auto s = r.read(v); !s) return s.error();
    return m;
}

std::string manifest_text(const Manifest& m) { return install::pretty(to_json(m)); }

Result<Manifest> load_manifest(std::string_view home) {
    std::string path = manifest_path(home);
    auto unreadable = [&](const std::string& why) {
        return fail(path + ": unreadable manifest (" + why + "); not touching anything");
    };
    auto bytes = files::read_file(path);
    if (!bytes) {
        // Only a manifest that is not there at all is an empty one.
        struct stat st{};
        // Only ENOENT from stat means the file is missing. Any other failure, or a file that
        // exists but cannot be read, is refused, so the installer never starts from an empty
        // manifest over one it could not read.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Manifest{};
        auto e = bytes.error();
        // Drops the path from the front of the read error, because unreadable already begins with
        // it.
        if (e.starts_with(path + ": ")) e = e.substr(path.size() + 2);
        return unreadable(e);
    }
    auto parsed = json::parse(*bytes);
    if (!parsed) return unreadable(parsed.error());
    auto m = manifest_from_json(*parsed);
    if (!m) return unreadable(m.error());
    return m;
}

// Unlike load_manifest, any stat failure, not only ENOENT, reads as no manifest here; a file that
// exists but cannot be read or parsed is still an error.
Result<std::optional<Manifest>> read_manifest(std::string_view home) {
    struct stat st{};
    if (::stat(manifest_path(home).c_str(), &st) != 0) return std::optional<Manifest>{};
    auto m = load_manifest(home);
    if (!m) return m.error();
    return std::optional<Manifest>(std::move(*m));
}

Status save_manifest(std::string_view home, const Manifest& m) {
    // The data directory is created first, so the temporary file beside the manifest has somewhere
    // to go.
    if (auto made = files::create_dirs(app_data_dir(home)); !made) return made;
    return write_atomic(manifest_path(home), manifest_text(m), 0644);
}

// For example, "/a/b/settings.json" gives "/a/b/.settings.json.qm-install.tmp"; the name is
// decoded lossily, while the directory is kept as bytes.
std::string install_tmp(std::string_view path) {
    std::string_view name = files::base_name(path);
    std::string_view dir = path.substr(0, path.size() - name.size());
    return std::string(dir) + "." + lossy_utf8(name) + ".qm-install.tmp";
}

bool is_install_tmp(std::string_view path) {
    std::string_view name = files::base_name(path);
    // ".qm-install.tmp" is 15 characters, so a size above 16 requires at least one character
    // between the leading dot and the suffix, as in ".x.qm-install.tmp".
    return name.size() > 16 && name.starts_with('.') && name.ends_with(".qm-install.tmp");
}

Status write_atomic(const std::string& path, std::string_view bytes, uint32_t mode,
                    const std::function<Status()>& ready) {
    // The temporary file is named by install_tmp, so is_install_tmp can recognise one that is left
    // behind; ready is passed on unchanged.
    return files::write_atomic(path, bytes, static_cast<mode_t>(mode), install_tmp(path), ready);
}

Status write_atomic_at(int at, const std::string& path, std::string_view bytes, uint32_t mode,
                       const std::function<Status()>& ready) {
    // Both the target and the temporary file are named by their base names relative to the
    // directory descriptor at, while the full path goes along as an argument of its own.
    return files::write_atomic_at(at, std::string(files::base_name(path)), path, bytes, static_cast<mode_t>(mode),
                                  std::string(files::base_name(install_tmp(path))), ready);
}

}  // namespace qm::install::io
