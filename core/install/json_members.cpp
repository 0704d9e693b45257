#include "core/install/json_members.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/install/edit_json.hpp"

namespace qm::install {

bool integer_fits(std::string_view token) {
    return token.starts_with('-') ? parse_int<int64_t>(token).has_value() : parse_int<uint64_t>(token).has_value();
}

using json::Json;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at t[i]; -1 when they are not.
long hex4(std::string_view t, size_t i) {
    if (i > t.size() || t.size() - i < 4) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hex(t[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The escape after a backslash at t[i - 1]: its code point and the index
// after it; 0 for an escape the reader refuses (a lone surrogate included).
size_t unescape(std::string_view t, size_t i, char32_t& cp) {
    if (i >= t.size()) return 0;
    switch (t[i]) {
        case '"': cp = '"'; return i + 1;
        case '\\': cp = '\\'; return i + 1;
        case '/': cp = '/'; return i + 1;
        case 'b': cp = '\b'; return i + 1;
        case 'f': cp = '\f'; return i + 1;
        case 'n': cp = '\n'; return i + 1;
        case 'r': cp = '\r'; return i + 1;
        case 't': cp = '\t'; return i + 1;
        case 'u': break;
        default: return 0;
    }
    long hi = hex4(t, i + 1);
    if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return 0;
    if (hi < 0xD800 || hi > 0xDBFF) {
        cp = static_cast<char32_t>(hi);
        return i + 5;
    }
    if (t.substr(i + 5, 2) != "\\u") return 0;
    long lo = hex4(t, i + 7);
    if (lo < 0xDC00 || lo > 0xDFFF) return 0;
    cp = static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
    return i + 11;
}

// A code point as the pretty form writes it inside a string: escaped only
// where JSON requires, everything else as UTF-8.
void append_escaped(std::string& out, char32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (cp < 0x20) {
        constexpr char digits[] = "0123456789abcdef";
        out += "\\u00";
        out += digits[cp >> 4];
        out += digits[cp & 0xF];
        return;
    }
    append_utf8(out, cp);
}

size_t escaped_size(char32_t cp) {
    switch (cp) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
        default: break;
    }
    if (cp < 0x20) return 6;
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// A fraction or exponent makes a number a double, printed as the writer
// prints doubles; none when the text does not read as a finite one.
std::optional<std::string> float_text(std::string_view token) {
    double d = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return Json(d).dump();
}

bool is_integer(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

// An integer token the reader keeps exactly, as the writer prints it: the
// digits as they are, but "-0" is the integer 0.
std::string_view integer_text(std::string_view token) { return token == "-0" ? std::string_view("0") : token; }


// The pretty form of a member's value from its bytes, one level in: the
// bytes are a value the scan below accepted, so nothing here checks them.
void print_value(std::string& out, std::string_view v) {
    size_t depth = 1;
    size_t i = 0;
    const size_t n = v.size();
    while (i < n) {
        char c = v[i];
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': ++i; break;
            case '{': case '[': {
                size_t j = i + 1;
                while (blank(v[j])) ++j;
                out += c;
                if (v[j] == (c == '{' ? '}' : ']')) {
                    out += v[j];
                    i = j + 1;
                } else {
                    out += '\n';
                    out.append(2 * ++depth, ' ');
                    i = j;
                }
                break;
            }
            case '}': case ']':
                out += '\n';
                out.append(2 * --depth, ' ');
                out += c;
                ++i;
                break;
            case ',':
                out += ",\n";
                out.append(2 * depth, ' ');
                ++i;
                break;
            case ':': out += ": "; ++i; break;
            case '"': {
                out += '"';
                ++i;
                for (;;) {
                    size_t s = i;
                    while (v[i] != '"' && v[i] != '\\') ++i;
                    out.append(v.substr(s, i - s));
                    if (v[i] == '"') break;
                    char32_t cp = 0;
                    i = unescape(v, i + 1, cp);
                    append_escaped(out, cp);
                }
                out += '"';
                ++i;
                break;
            }
            case 't': out += "true"; i += 4; break;
            case 'f': out += "false"; i += 5; break;
            case 'n': out += "null"; i += 4; break;
            default: {
                size_t j = i;
                while (j < n && std::string_view("+-0123456789.eE").find(v[j]) != std::string_view::npos) ++j;
                std::string_view token = v.substr(i, j - i);
                if (is_integer(token)) out.append(integer_text(token));
                else out += float_text(token).value_or("");
                i = j;
            }
        }
    }
}

}  // namespace

// Reads a whole text strictly and without building values: the grammar, the
// UTF-8 and escape rules, the nesting limit and the duplicate-key rule of
// the value reader, plus parse_object's integer rule. It answers only "the
// reader accepts this object" (with the top-level members as byte spans and
// the length of each one's pretty form) or "not sure": for anything else,
// the value reader decides and gives its own error text. So this scan may be
// stricter than the reader, never looser.
class MemberScan {
public:
    explicit MemberScan(std::string_view text) : t_(text) {}

    bool run(Members& out) {
        skip();
        if (i_ >= t_.size() || t_[i_] != '{') return false;
        for (;;) {
            skip();
            if (i_ >= t_.size()) return false;
            const Step step = this->step(t_[i_]);
            if (step == Step::refuse) return false;
            if (step == Step::more) continue;
            if (depth_ == 0) {
                skip();
                return i_ == t_.size();
            }
            if (depth_ == 1)
                out.slots_.push_back(
                    {std::move(member_), t_.substr(value_at_, i_ - value_at_), printed_ - printed_at_, std::nullopt});
            want_ = Want::Next;
        }
    }

private:
    // What the scan expects next, and what one step made of the character
    // at i_: a refusal, more to read, or a value now complete.
    enum class Want { Value, Key, Colon, Next };
    enum class Step { refuse, more, value_done };

    Step step(char c) {
        switch (want_) {
            case Want::Value: return value(c);
            case Want::Key: return key(c);
            case Want::Colon: return colon(c);
            case Want::Next: return next(c);
        }
        return Step::refuse;
    }

    Step value(char c) {
        if (depth_ == 1) value_at_ = i_, printed_at_ = printed_;
        if (c == '{' || c == '[') return open_container(c);
        if (depth_ == 0) return Step::refuse;
        bool ok = false;
        if (c == '"') ok = string(nullptr);
        else if (c == '-' || (c >= '0' && c <= '9')) ok = number();
        else ok = literal("true") || literal("false") || literal("null");
        return ok ? Step::value_done : Step::refuse;
    }

    // An empty object or array is a whole value at once; any other opens a level.
    Step open_container(char c) {
        if (depth_ == static_cast<size_t>(json::max_depth)) return Step::refuse;
        const char close = c == '{' ? '}' : ']';
        ++i_;
        skip();
        if (i_ < t_.size() && t_[i_] == close) {
            ++i_;
            printed_ += 2;
            return Step::value_done;
        }
        open(c == '{');
        printed_ += 2 + 2 * depth_;
        want_ = c == '{' ? Want::Key : Want::Value;
        return Step::more;
    }

    Step key(char c) {
        if (c != '"') return Step::refuse;
        key_.clear();
        size_t raw = i_ + 1;
        if (!string(&key_) || !unique(t_.substr(raw, i_ - 1 - raw), key_)) return Step::refuse;
        want_ = Want::Colon;
        return Step::more;
    }

    Step colon(char c) {
        if (c != ':') return Step::refuse;
        ++i_;
        printed_ += 2;
        if (depth_ == 1) member_ = key_;
        want_ = Want::Value;
        return Step::more;
    }

    // After a value: the next member or element, or the end of its container.
    Step next(char c) {
        Frame& f = frames_[depth_ - 1];
        if (c == ',') {
            ++i_;
            printed_ += 2 + 2 * depth_;
            want_ = f.object ? Want::Key : Want::Value;
            return Step::more;
        }
        if (c != (f.object ? '}' : ']')) return Step::refuse;
        ++i_;
        --depth_;
        printed_ += 2 + 2 * depth_;
        return Step::value_done;
    }

    struct Frame {
        bool object = false;
        bool big = false;
        std::vector<std::string_view> keys;
        std::unordered_set<std::string_view> set;
        std::deque<std::string> decoded;  // keys that held escapes, as the reader sees them
    };

    void skip() {
        while (i_ < t_.size() && blank(t_[i_])) ++i_;
    }

    void open(bool object) {
        if (frames_.size() == depth_) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.object = object;
        if (!object) return;
        f.keys.clear();
        f.decoded.clear();
        if (f.big) f.set.clear();
        f.big = false;
    }

    // Keys compare as the reader decodes them: "a" and "\u0061" are one key.
    bool unique(std::string_view raw, const std::string& decoded) {
        Frame& f = frames_[depth_ - 1];
        std::string_view k = raw;
        if (raw.find('\\') != std::string_view::npos) k = f.decoded.emplace_back(decoded);
        if (f.big) return f.set.insert(k).second;
        if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) return false;
        f.keys.push_back(k);
        if (f.keys.size() == 16) {
            f.set.insert(f.keys.begin(), f.keys.end());
            f.big = true;
        }
        return true;
    }

    // A string at t_[i_] == '"'; with `decoded`, its value is appended there.
    bool string(std::string* decoded) {
        ++i_;
        size_t len = 0;
        for (;;) {
            size_t s = i_;
            while (i_ < t_.size()) {
                auto c = static_cast<unsigned char>(t_[i_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++i_;
            }
            len += i_ - s;
            if (decoded) decoded->append(t_.substr(s, i_ - s));
            if (i_ >= t_.size()) return false;
            auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                printed_ += len + 2;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // The reader's own rules: overlong forms and encoded surrogates refused.
                size_t at = i_;
                if (!decode_utf8(t_, i_)) return false;
                len += i_ - at;
                if (decoded) decoded->append(t_.substr(at, i_ - at));
                continue;
            }
            char32_t cp = 0;
            size_t next = unescape(t_, i_ + 1, cp);
            if (next == 0) return false;
            len += escaped_size(cp);
            if (decoded) append_utf8(*decoded, cp);
            i_ = next;
        }
    }

    bool digits() {
        size_t s = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > s;
    }

    bool number() {
        size_t s = i_;
        if (t_[i_] == '-') ++i_;
        if (i_ < t_.size() && t_[i_] == '0') ++i_;
        else if (i_ >= t_.size() || t_[i_] < '1' || t_[i_] > '9' || !digits()) return false;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        std::string_view token = t_.substr(s, i_ - s);
        if (is_integer(token)) {
            // An integer the reader would turn into a double is parse_object's refusal.
            if (!integer_fits(token)) return false;
            printed_ += integer_text(token).size();
            return true;
        }
        auto text = float_text(token);
        if (!text) return false;
        printed_ += text->size();
        return true;
    }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        printed_ += word.size();
        return true;
    }

    std::string_view t_;
    size_t i_ = 0;
    size_t depth_ = 0;
    size_t printed_ = 0;
    std::vector<Frame> frames_;
    Want want_ = Want::Value;
    std::string key_;     // the key just read
    std::string member_;  // the top-level member whose value is being read
    size_t value_at_ = 0, printed_at_ = 0;  // where that value starts, in the text and printed
};

Result<Members> Members::read(std::string_view text, std::initializer_list<std::string_view> values) {
    Members m;
    if (MemberScan(text).run(m)) {
        for (Slot& s : m.slots_) {
            if (std::find(values.begin(), values.end(), s.key) == values.end()) continue;
            auto v = json::parse(s.bytes);
            if (!v) return v.context("not valid JSON (", ")");  // the scan accepted it: not reached
            s.value = std::move(*v);
        }
        return m;
    }
    // Not plainly a valid object: the value reader gives the verdict and its
    // own error text, and a text it does accept is held as values.
    auto whole = parse_object(text);
    if (!whole) return whole.error();
    m.slots_.clear();
    for (auto& [k, v] : whole->get_ref<Json::object_t&>()) m.slots_.push_back({k, {}, 0, std::move(v)});
    return m;
}

Members::Slot* Members::slot(std::string_view key) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == key; });
    return it == slots_.end() ? nullptr : &*it;
}

const Json* Members::find(std::string_view key) const {
    for (const Slot& s : slots_)
        if (s.key == key) return s.value ? &*s.value : nullptr;
    return nullptr;
}

bool Members::contains(std::string_view key) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.key == key; });
}

void Members::set(std::string_view key, Json value) {
    if (Slot* s = slot(key)) {
        s->value = std::move(value);
        return;
    }
    slots_.push_back({std::string(key), {}, 0, std::move(value)});
}

void Members::erase(std::string_view key) {
    Slot* s = slot(key);
    if (!s) return;
    if (s != &slots_.back()) *s = std::move(slots_.back());
    slots_.pop_back();
}

std::string Members::pretty() const {
    if (slots_.empty()) return "{}\n";
    // A value's lines one level in are its own pretty lines, each indented
    // two more spaces (a line break inside a string is always escaped).
    std::vector<std::string> values(slots_.size());
    std::vector<std::string> keys(slots_.size());
    size_t size = 5 + 2 * (slots_.size() - 1);
    for (size_t k = 0; k < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        keys[k] = Json(s.key).dump(-1, ' ', false, Json::error_handler_t::replace);
        if (s.value) {
            std::string text = s.value->dump(2, ' ', false, Json::error_handler_t::replace);
            for (char c : text) {
                values[k] += c;
                if (c == '\n') values[k] += "  ";
            }
        }
        size += 4 + keys[k].size() + (s.value ? values[k].size() : s.printed);
    }
    std::string out;
    out.reserve(size);
    out += "{\n";
    for (size_t k = 0; k < slots_.size(); ++k) {
        if (k) out += ",\n";
        out += "  ";
        out += keys[k];
        out += ": ";
        if (slots_[k].value) out += values[k];
        else print_value(out, slots_[k].bytes);
    }
    out += "\n}\n";
    return out;
}

}  // namespace qm::install
