/*
 * Stands up each service the notify app talks to and lets a test inspect what the app did.
 * PulseServer forks a pulseaudio and points this process's PULSE_* variables at it, so Monitors
 * created afterwards record that server's sinks. NotificationServer joins a bus whose address the
 * test supplies, such as one set up with bare_bus_config, takes the notifications name and logs
 * each call under a mutex. notify_run then launches the app with extra environment. Build the
 * servers first and check ready() or ok() before running the app, because each reports failure
 * instead of throwing.
 */
#pragma once
// What the notify app's tests stand on: the built app, a private PulseAudio
// with two null sinks and recorders on their monitors, and a small
// notification server of our own on a private session bus. Nothing here
// reaches the user's sound server or bus.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <pulse/simple.h>

#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

namespace qm::test {

// QM_BUNDLE_DIR comes from the build; the app binary is run from inside its helper bundle.
inline const std::string notify_bundle = std::string(QM_BUNDLE_DIR) + "/Contents/Helpers/QuiltmarkNotify.app";
inline const std::string notify_path = notify_bundle + "/Contents/MacOS/QuiltmarkNotify";

// Runs the app to its end with the given environment on top of ours.
inline proc::Output notify_run(const std::vector<std::string>& args,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    auto c = proc::cmd(notify_path, args);
    c.env = std::move(env);
    auto r = proc::run(c);
    // A launch failure is recorded as a non-fatal test failure and an empty Output is returned, so
    // the caller's own checks fail rather than dereferencing an error.
    EXPECT_TRUE(r) << "QuiltmarkNotify could not start: " << (r ? "" : r.error());
    return r ? *r : proc::Output{};
}

// A session bus configuration without the standard service folders (the
// system's and those under HOME): a notification daemon installed on the
// machine is never started on the test's bus, so "no service" stays so.
// Written into `dir`, where the bus also listens.
inline std::string bare_bus_config(const std::string& dir) {
    // The bus listens on a unix socket created in dir. The permissive policy lets any client send
    // anywhere, eavesdrop and own any name, which NotificationServer relies on to claim the
    // notifications name.
    std::string path = dir + "/bus.conf";
    write_file(path,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=" + dir + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    return path;
}

// pulseaudio -n with the native protocol on a socket in a temp folder and two
// null sinks: "qm_a" (Speakers, the default) and "qm_b" (Desk Phones).
class PulseServer {
public:
    // The native socket lives in the temp folder and accepts anonymous clients, so no cookie has
    // to match; qm_a is made the default sink.
    PulseServer() {
        socket_ = dir_ / "native";
        write_file(dir_ / "server.pa",
                   "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n"
                   "load-module module-null-sink sink_name=qm_a sink_properties=device.description=Speakers\n"
                   "load-module module-null-sink sink_name=qm_b sink_properties=device.description=\"Desk\\ Phones\"\n"
                   "set-default-sink qm_a\n");
        // The child points HOME, runtime and config folders into the temp folder before exec, so
        // pulseaudio keeps its state there; -n skips the default script, so only server.pa loads.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", dir_.path().c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
            // Its own D-Bus hookups would reach a bus outside the test.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            ::unsetenv("DISPLAY");
            ::mkdir((dir_ / "run").c_str(), 0700);
            // Stdout and stderr both go to the file that log() reads back. If exec fails, the
            // child exits with 127 instead of running on as a copy of the test.
            int log = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execlp("pulseaudio", "pulseaudio", "-n", "-F", (dir_ / "server.pa").c_str(), "--daemonize=no",
                     "--exit-idle-time=-1", "--use-pid-file=no", nullptr);
            ::_exit(127);
        }
        // From here on this process's environment, restored when env_ is destroyed, points clients
        // such as pactl and the app at this server.
        env_.set("PULSE_SERVER", "unix:" + socket_);
        // Sound clients keep a cookie and read a config under HOME; keep both here.
        write_file(dir_ / "client.conf", "autospawn = no\n");
        env_.set("PULSE_CLIENTCONFIG", dir_ / "client.conf");
        env_.set("PULSE_COOKIE", dir_ / "cookie");
        // The server counts as ready once pactl lists qm_b, the second sink loaded. If eventually
        // gives up, ready() stays false and the child keeps running until destruction.
        ready_ = eventually([&] {
            return sh("pactl list short sinks 2>/dev/null").find("qm_b") != std::string::npos;
        });
    }
    // SIGTERM and then waitpid reap the child; when fork failed, pid_ is still -1 and nothing is
    // signalled. Members are destroyed after this body, so env_ is restored and dir_ removed only
    // once the server is gone.
    ~PulseServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string log() const { return read_file(dir_ / "log"); }

private:
    // Declared first so the folder exists before the constructor body uses it and is removed last.
    TempDir dir_{"qmpa"};
    ScopedEnv env_;
    std::string socket_;
    int pid_ = -1;
    bool ready_ = false;
};

// Records a sink's monitor (mono float) on a thread until it goes away.
class Monitor {
public:
    explicit Monitor(const std::string& sink) {
        // Mono float32 at 44100 Hz. The fragment size of 441 samples × 4 bytes is 10 ms, matching
        // the 441-sample buffer each read fills; the -1 fields keep the server's defaults.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), 441 * 4};
        int err = 0;
        // On failure s_ stays null, no thread starts and ok() reports false.
        s_ = pa_simple_new(nullptr, "qm-test", PA_STREAM_RECORD, (sink + ".monitor").c_str(), "monitor", &spec,
                           nullptr, &attr, &err);
        if (!s_) return;
        thread_ = std::thread([this] {
            float buf[441];
            int read_err = 0;
            // stop_ is only checked between reads, so the destructor waits for the read in
            // progress to return; a read error also ends the loop.
            while (!stop_ && pa_simple_read(s_, buf, sizeof buf, &read_err) == 0) {
                float top = 0;
                // Each 441-sample block adds its largest absolute sample to peak_, which is never
                // reset, and 441 to frames_, so 44100 frames means one second recorded.
                for (float v : buf) top = std::max(top, std::abs(v));
                std::lock_guard lock(mu_);
                peak_ = std::max(peak_, top);
                frames_ += 441;
            }
        });
    }
    ~Monitor() {
        stop_ = true;
        // The thread is joined before the stream is freed, since it reads from s_.
        if (thread_.joinable()) thread_.join();
        if (s_) pa_simple_free(s_);
    }
    bool ok() const { return s_ != nullptr; }
    float peak() {
        // Both accessors copy under mu_ because the recording thread updates these values.
        std::lock_guard lock(mu_);
        return peak_;
    }
    size_t frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }

private:
    pa_simple* s_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    float peak_ = 0;
    size_t frames_ = 0;
};

// One Notify call as the server received it.
struct Posted {
    // Set by the server, either to the replaced id or to a fresh one.
    uint32_t id = 0;
    std::string app_name;
    uint32_t replaces = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // the string-valued ones
};

// org.freedesktop.Notifications on a private bus, served from its own thread.
class NotificationServer {
public:
    // caps become the GetCapabilities answer; the default offers body and actions.
    explicit NotificationServer(const std::string& bus_address, std::vector<std::string> caps = {"body", "actions"})
        : caps_(std::move(caps)) {
        // A private context and loop keep all of this connection's dispatch on the server thread,
        // away from the test's default context.
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        // started lives on the constructor's stack; the lambda may hold a reference to it only
        // because the constructor spins until it is set.
        std::atomic<bool> started{false};
        thread_ = std::thread([this, bus_address, &started] {
            g_main_context_push_thread_default(ctx_);
            // On failure conn_ stays null, no name is requested and ready() stays false.
            conn_ = g_dbus_connection_new_for_address_sync(
                bus_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (conn_) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
                // on_call handles every method call on the object; no properties are exposed, so
                // the getter and setter are null.
                static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
                g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                // Asks the bus for the notifications name; only a primary-owner reply sets owned_.
                GVariant* r = g_dbus_connection_call_sync(
                    conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (r) {
                    guint32 reply = 0;
                    g_variant_get(r, "(u)", &reply);
                    owned_ = reply == 1;  // the primary owner
                    g_variant_unref(r);
                }
            }
            // Set even when connecting failed, so the constructor never waits forever.
            started = true;
            // Runs until the destructor quits the loop; the connection is then closed and released
            // on this same thread.
            g_main_loop_run(loop_);
            if (conn_) {
                g_dbus_connection_close_sync(conn_, nullptr, nullptr);
                g_object_unref(conn_);
            }
            g_main_context_pop_thread_default(ctx_);
        });
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~NotificationServer() {
        // Quits the loop and joins the thread, then frees the loop and context the thread was
        // using.
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }
    bool ready() const { return owned_; }

    // Each accessor returns a copy taken under mu_, so the test can poll while on_call changes the
    // state from the server thread.
    std::vector<Posted> posted() {
        std::lock_guard lock(mu_);
        return posted_;
    }
    std::set<uint32_t> shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }
    std::vector<uint32_t> closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // The unique bus name of the last client that asked for the capabilities.
    std::string last_caller() {
        std::lock_guard lock(mu_);
        return last_caller_;
    }
    // Every later Notify answers this D-Bus error.
    void refuse(bool on) {
        std::lock_guard lock(mu_);
        refuse_ = on;
    }
    // The user clicks a banner (a real server then also closes it: dismiss).
    void click(uint32_t id) {
        // Broadcasts ActionInvoked with the "default" key without closing the banner, so a test
        // that wants a real server's behavior also calls dismiss. Flushing sends the signal before
        // click returns.
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }
    // dismiss closes with reason 2, while a client's CloseNotification closes with reason 3.
    void dismiss(uint32_t id) { close(id, 2); }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

    // Only ids still shown are closed. An unknown or already closed id does nothing and sends no
    // signal, so an id enters closed_ once per showing. The signal goes out after mu_ is released.
    void close(uint32_t id, uint32_t reason) {
        {
            std::lock_guard lock(mu_);
            if (!shown_.erase(id)) return;
            closed_.push_back(id);
        }
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, reason), nullptr);
    }

    // Runs on the server thread for each incoming call and replies to every method, unknown ones
    // included, with a value or a D-Bus error.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<NotificationServer*>(p);
        std::string m = method;
        if (m == "GetCapabilities") {
            {
                std::lock_guard lock(self->mu_);
                // Kept for last_caller(); later callers overwrite it.
                self->last_caller_ = g_dbus_method_invocation_get_sender(inv);
            }
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "qm-test", "qm", "1", "1.2"));
        } else if (m == "CloseNotification") {
            uint32_t id = 0;
            g_variant_get(params, "(u)", &id);
            self->close(id, 3);
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (m == "Notify") {
            Posted n;
            const gchar *app, *icon, *summary, *body;
            GVariantIter *actions, *hints;
            gint32 timeout;
            // The & formats borrow strings from params, so they are copied into n; the two
            // iterators are owned and freed below.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &n.replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            n.app_name = app;
            n.summary = summary;
            n.body = body;
            const gchar* a;
            while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
            const gchar* k;
            GVariant* v;
            // Only string-valued hints are kept; others are dropped, and each variant is unref'd
            // either way.
            while (g_variant_iter_next(hints, "{&sv}", &k, &v)) {
                if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) n.hints[k] = g_variant_get_string(v, nullptr);
                g_variant_unref(v);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            std::lock_guard lock(self->mu_);
            // A refused Notify gets the error with nothing recorded and no id used up.
            if (self->refuse_) {
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "too many");
                return;
            }
            // A non-zero replaces that is still shown keeps its id; otherwise the counter hands
            // out a fresh one starting from 1. For example, the first Notify gets 1, a second with
            // replaces=1 also gets 1 and adds another Posted, and after dismiss(1) a replaces=1
            // call gets 2.
            n.id = n.replaces && self->shown_.count(n.replaces) ? n.replaces : ++self->next_id_;
            self->shown_.insert(n.id);
            self->posted_.push_back(n);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    std::vector<std::string> caps_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    // Written on the server thread and read by ready() from the test thread, hence atomic.
    std::atomic<bool> owned_{false};
    // Guards posted_, shown_, closed_, refuse_, next_id_ and last_caller_.
    std::mutex mu_;
    std::vector<Posted> posted_;
    // Ids posted and not yet closed.
    std::set<uint32_t> shown_;
    std::vector<uint32_t> closed_;
    bool refuse_ = false;
    uint32_t next_id_ = 0;
    std::string last_caller_;
};

}  // namespace qm::test
