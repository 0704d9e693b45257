/*
 * Posts desktop banners through the freedesktop notification service on the session bus. A private
 * folder keeps one JSON record per banner, so later runs can replace, list, withdraw and act on
 * banners. Each record file is named from a hash of the banner id and holds the number the service
 * returned and the unique bus name that owned the service then. A record whose owner no longer
 * holds that name is treated as gone. post and withdraw hold the store's lock across their reads
 * and writes, while delivered and the signal handler read without it. Clicks arrive as bus signals
 * on the GLib main loop, and the process that manages to unlink the matching record runs its
 * command.
 */
#include "platform/notifications.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <sodium.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qm::platform {

// Escapes &, <, > and quotes so that a markup-reading server shows the text as written. GLib's
// copy is freed once it is copied.
std::string escape_body_markup(const std::string& text) {
    gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(e);
    g_free(e);
    return out;
}

namespace {

// The well-known bus name, also passed as the interface name in each call below.
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// A notification service that has not answered by then counts as refusing.
constexpr int call_timeout_ms = 10000;
// Marks that this app has asked for permission once in this home.
constexpr const char* asked_file = "asked";
// Opened relative to the store's descriptor by take_lock.
constexpr const char* lock_file = "lock";
// Another run holds the store's lock only for one post or withdrawal; one
// that keeps it longer (stuck, or anyone's flock on the file) is given up on.
constexpr std::chrono::seconds lock_wait{5};

// One delivered banner as kept on disk. server_id counts only while owner still holds the service
// name, as post, delivered and withdraw each check.
struct Record {
    std::string id;
    std::string title;
    std::optional<std::string> activate;
    uint32_t server_id = 0;
    std::string owner;  // the unique bus name of the server that shows it
    int64_t posted = 0;
    std::string name;   // the record's file in the store
};

// A record is a line of JSON; anything larger was not written by us.
constexpr size_t record_limit = 64 * 1024;

// Takes ownership of err: it strips the remote-error prefix, copies the message and frees the
// error. A null error becomes generic text.
std::string error_text(GError* err) {
    if (!err) return "unknown error";
    g_dbus_error_strip_remote_error(err);
    std::string t = err->message;
    g_error_free(err);
    return t;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class FreedesktopCentre final : public NotificationCentre {
public:
    // A failed connection leaves bus_ null and keeps the reason; the methods then answer from
    // bus_error_ instead of calling out.
    FreedesktopCentre(std::string app_name, std::string store) : app_name_(std::move(app_name)), store_(std::move(store)) {
        GError* err = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus_) bus_error_ = error_text(err);
    }

    ~FreedesktopCentre() override {
        if (bus_) g_object_unref(bus_);
    }

    // The asked marker is written before the bus is checked, so settings reports denied rather
    // than notDetermined even when the service is missing. Granted means only that GetCapabilities
    // answered.
    Authorization request_authorization() override {
        if (open_store(true)) (void)files::write_atomic(files::join(store_, asked_file), "");
        if (!bus_) return {false, bus_error_};
        auto caps = capabilities();
        if (!caps) return {false, caps.error()};
        return {true, std::nullopt};
    }

    Status post(const BannerRequest& b) override {
        if (!bus_) return fail(bus_error_);
        auto caps = capabilities();
        if (!caps) return caps.error();
        auto store = open_store(true);
        if (!store) return store.error();
        // The lock is taken before the old record is read, so two posts of one id cannot both find
        // no banner to replace.
        auto lock = take_lock(store->fd);
        if (!lock) return lock.error();
        auto owner = name_owner();
        std::optional<Record> old = read_record(store->fd, record_name(b.id));
        // A banner is replaced only while the same server instance owns the name. After a restart
        // its old number may mean another banner, so 0 asks for a fresh one.
        uint32_t replaces = old && owner && old->owner == *owner ? old->server_id : 0;

        std::string summary = b.title;
        // For example, title "Build" with subtitle "main" gives the summary "Build — main"; an
        // empty subtitle adds nothing.
        if (b.subtitle && !b.subtitle->empty()) summary += " — " + *b.subtitle;
        // Only servers that read markup get the body escaped; others show it as it is.
        bool markup = std::find(caps->begin(), caps->end(), "body-markup") != caps->end();
        std::string body = markup ? escape_body_markup(b.body) : b.body;

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The "default" action, with an empty label, is the one a click on the banner body
        // invokes, which raises ActionInvoked for on_signal.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // At most one sound hint goes out, preferring the default sound, then a file, then a name.
        if (b.default_sound)
            g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
        else if (b.sound_file)
            g_variant_builder_add(&hints, "{sv}", "sound-file", g_variant_new_string(b.sound_file->c_str()));
        else if (b.sound_name)
            g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(b.sound_name->c_str()));

        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            bus_, service, object_path, service, "Notify",
            g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, "", summary.c_str(), body.c_str(), &actions,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &err);
        // A refused Notify writes no record, so a failed banner never shows as delivered.
        if (!r) return fail(error_text(err));
        Record rec;
        g_variant_get(r, "(u)", &rec.server_id);
        g_variant_unref(r);
        // If the owner lookup failed before Notify, it is tried again. If it still fails, the
        // owner is empty and delivered later removes the record.
        if (!owner) owner = name_owner();
        rec.id = b.id;
        rec.title = b.title;
        rec.activate = b.activate;
        rec.owner = owner.value_or("");
        rec.posted = now_ms();
        // Still under the lock, which lives until this function returns.
        return write_record(rec);
    }

    std::vector<DeliveredBanner> delivered() override {
        // Neither locks nor creates the store; a missing store means nothing was delivered.
        auto store = open_store(false);
        if (!store) return {};
        // With no bus or no current owner, owner is empty and the loop removes every record.
        auto owner = bus_ ? name_owner() : std::nullopt;
        std::vector<Record> live;
        for (auto& r : records(store->fd)) {
            // Banners of a server that has gone away went with it.
            if (!owner || r.owner != *owner) ::unlinkat(store->fd, r.name.c_str(), 0);
            else live.push_back(std::move(r));
        }
        // Oldest first; stable_sort keeps directory order among records posted in the same
        // millisecond.
        std::stable_sort(live.begin(), live.end(), [](const Record& a, const Record& b) { return a.posted < b.posted; });
        std::vector<DeliveredBanner> out;
        for (auto& r : live) out.push_back({r.id, r.title});
        return out;
    }

    Status withdraw(const std::optional<std::string>& id) override {
        // No store yet: nothing was delivered.
        auto store = open_store(false);
        if (!store) return {};
        auto lock = take_lock(store->fd);
        if (!lock) return lock.error();
        auto owner = bus_ ? name_owner() : std::nullopt;
        for (auto& r : records(store->fd)) {
            if (id && r.id != *id) continue;
            // CloseNotification goes only to the server that showed the banner; records of any
            // other owner are just removed.
            if (owner && r.owner == *owner) {
                // NO_AUTO_START keeps this call from starting the service. Its reply and any error
                // are ignored, since the record is removed either way.
                GVariant* v = g_dbus_connection_call_sync(bus_, service, object_path, service, "CloseNotification",
                                                          g_variant_new("(u)", r.server_id), nullptr,
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr,
                                                          nullptr);
                if (v) g_variant_unref(v);
            }
            ::unlinkat(store->fd, r.name.c_str(), 0);
        }
        return {};
    }

    NotificationSettings settings() override {
        auto store = open_store(false);
        struct stat st;
        // No store or no asked marker means notDetermined (0, 0). Asked but the service does not
        // answer means denied with both settings disabled (1). Otherwise the answer is authorized,
        // with sound enabled only when the server lists "sound".
        if (!store || ::fstatat(store->fd, asked_file, &st, AT_SYMLINK_NOFOLLOW) != 0) return {"notDetermined", 0, 0};
        // capabilities keeps only a success, so a service that comes back is asked again.
        auto caps = bus_ ? capabilities() : Result<std::vector<std::string>>(fail(bus_error_));
        if (!caps) return {"denied", 1, 1};
        bool sound = std::find(caps->begin(), caps->end(), "sound") != caps->end();
        return {"authorized", 2, sound ? 2 : 0};
    }

    void listen_for_clicks(std::function<void(std::optional<std::string>)> on_click) override {
        // With no bus, the callback is not kept and nothing is subscribed.
        if (!bus_) return;
        on_click_ = std::move(on_click);
        // A click consumes the record and runs its command; a close only consumes the record.
        for (const char* member : {"ActionInvoked", "NotificationClosed"})
            g_dbus_connection_signal_subscribe(bus_, service, service, member, object_path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopCentre::on_signal, this, nullptr);
    }

private:
    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer p) {
        auto* self = static_cast<FreedesktopCentre*>(p);
        bool clicked = std::string_view(member) == "ActionInvoked";
        // A signal whose arguments lack the expected shape is dropped before anything is read:
        // (id, action) for ActionInvoked, (id, reason) for NotificationClosed.
        if (clicked ? !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))
                    : !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)")))
            return;
        uint32_t id = 0;
        g_variant_get_child(params, 0, "u", &id);
        // Only the service's owner speaks for its banners; anyone on the bus can send a signal.
        auto owner = self->name_owner();
        if (!sender || !owner || *owner != sender) return;
        // The same checks as posting: a store that is not this user's own
        // private folder is not read, so no planted record runs.
        auto store = self->open_store(false);
        if (!store) return;
        for (auto& r : self->records(store->fd)) {
            // A record must match both the number and the owner, since two server instances can
            // hand out the same number.
            if (r.server_id != id || r.owner != *owner) continue;
            // Whoever removes the record owns the click, so one process runs it.
            if (::unlinkat(store->fd, r.name.c_str(), 0) != 0) return;
            // A NotificationClosed removes the record without running anything, so a dismissed
            // banner leaves the delivered list.
            if (clicked && self->on_click_) self->on_click_(r.activate);
            return;
        }
    }

    Result<std::vector<std::string>> capabilities() {
        // Fetched at most once successfully per centre; a failure is returned but not kept.
        if (caps_) return *caps_;
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, service, object_path, service, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                                  nullptr, &err);
        if (!r) return fail(error_text(err));
        std::vector<std::string> caps;
        GVariantIter* it = nullptr;
        const gchar* c = nullptr;
        g_variant_get(r, "(as)", &it);
        while (g_variant_iter_next(it, "&s", &c)) caps.emplace_back(c);
        g_variant_iter_free(it);
        g_variant_unref(r);
        caps_ = caps;
        return caps;
    }

    // Asks the bus daemon which unique name holds the service now. It returns none when nobody
    // holds it or the call fails.
    std::optional<std::string> name_owner() {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", service),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                                  nullptr, nullptr);
        if (!r) return std::nullopt;
        const gchar* name = nullptr;
        g_variant_get(r, "(&s)", &name);
        std::string out = name;
        g_variant_unref(r);
        return out;
    }

    // The record folder: this user's own folder, 0700, made on first use when
    // `create`. Opened without following a link in its last place, so every
    // read and write below goes into the folder that was checked.
    Result<files::Fd> open_store(bool create) {
        if (create) {
            // Parents are made as needed. The store itself is made by mkdir at 0700, and an
            // existing one is accepted and checked below like any other.
            if (auto s = files::create_dirs(files::parent(store_)); !s) return s.error();
            if (::mkdir(store_.c_str(), 0700) != 0 && errno != EEXIST) return fail(store_ + ": " + os_error(errno));
        }
        files::Fd fd(::open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // ELOOP and ENOTDIR mean a link or a non-folder sits at the path; these fall through to
        // the ownership refusal instead of an OS error text.
        if (!fd && errno != ELOOP && errno != ENOTDIR) return fail(store_ + ": " + os_error(errno));
        if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return fail(store_ + ": not a folder of this user");
        // A store of this user's that others can reach is narrowed back to 0700 through the
        // descriptor that was checked.
        if ((st.st_mode & 077) != 0) ::fchmod(fd.fd, 0700);
        return fd;
    }

    // Serialises read-post-record across runs, so two banners of one group
    // posted together still replace each other. Waited for a bounded time:
    // a blocked main loop would never reach the run's own timers.
    Result<files::Lock> take_lock(int store) const {
        // path is only for messages; the lock itself is opened relative to the store descriptor.
        const std::string path = files::join(store_, lock_file);
        auto lock = files::Lock::take(lock_file, lock_wait, 0600, store);
        if (!lock) return lock.context(path + ": ");
        // held is false when the wait ran out; with 5 s, the error ends "gave up after 5 s".
        if (!lock->held)
            return fail(Errc::conflict, path + ": another process holds it; gave up after " +
                                            std::to_string(lock_wait.count()) + " s");
        return lock;
    }

    // The name is the lowercase hex SHA-256 of the id plus ".json", 69 characters. Any id text
    // thus maps to a fixed-shape name, and the same id always maps to the same file.
    static std::string record_name(const std::string& id) {
        unsigned char h[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(id.data()), id.size());
        return hex_lower(std::string_view(reinterpret_cast<const char*>(h), sizeof h)) + ".json";
    }

    // A record of the store: a regular file of this user's (one planted by
    // another user while the folder was open to all is skipped).
    static std::optional<Record> read_record(int store, const std::string& name) {
        // O_NONBLOCK keeps an open of a planted FIFO from hanging; the fstat check then rejects it
        // as not a regular file.
        files::Fd fd(::openat(store, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
        std::string text;
        // A read error or text longer than record_limit drops the record.
        if (files::read_all(fd.fd, text, record_limit) != 0 || text.size() > record_limit) return std::nullopt;
        auto j = json::parse(text);
        if (!j || !j->is_object()) return std::nullopt;
        // Any exception from a missing or mistyped field skips the record instead of failing the
        // caller.
        try {
            Record r;
            r.id = j->at("id").get<std::string>();
            r.title = j->at("title").get<std::string>();
            if (j->contains("activate")) r.activate = j->at("activate").get<std::string>();
            r.server_id = j->at("server_id").get<uint32_t>();
            r.owner = j->at("owner").get<std::string>();
            r.posted = j->at("posted").get<int64_t>();
            // Not stored in the file: it is the file the record came from, used later to unlink
            // it.
            r.name = name;
            return r;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    Status write_record(const Record& r) {
        json::Json j = json::Json::object();
        j["id"] = r.id;
        j["title"] = r.title;
        if (r.activate) j["activate"] = *r.activate;
        j["server_id"] = r.server_id;
        j["owner"] = r.owner;
        j["posted"] = r.posted;
        // The file is named from the id, so a later post of the same id overwrites this record.
        return files::write_atomic(files::join(store_, record_name(r.id)), json::dump(j) + "\n", 0600);
    }

    static std::vector<Record> records(int store) {
        std::vector<Record> out;
        // Works on a duplicate because closedir closes the descriptor that fdopendir took; the
        // caller's store descriptor stays open.
        int dup = ::fcntl(store, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return out;
        }
        rewinddir(d);   // the copy shares its offset with every other use of the folder
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // Only names of 69 characters ending in ".json" pass, the shape that record_name
            // gives; the lock file, the asked marker and dot entries are skipped.
            if (name.size() != 64 + 5 || !name.ends_with(".json")) continue;
            if (auto r = read_record(store, name)) out.push_back(std::move(*r));
        }
        ::closedir(d);
        return out;
    }

    std::string app_name_;
    std::string store_;
    GDBusConnection* bus_ = nullptr;
    std::string bus_error_;
    // Set only after a successful GetCapabilities.
    std::optional<std::vector<std::string>> caps_;
    // Set by listen_for_clicks and called from on_signal on the main loop.
    std::function<void(std::optional<std::string>)> on_click_;
};

}  // namespace

// The centre connects to the bus when it is made. A failure there does not fail this call; it
// shows in the answers of later methods.
std::unique_ptr<NotificationCentre> freedesktop_notifications(const std::string& app_name, const std::string& store) {
    return std::make_unique<FreedesktopCentre>(app_name, store);
}

}  // namespace qm::platform
