#include "platform/shell.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/base/text.hpp"
#include "platform/bridge.hpp"

namespace qm::shell {

struct App {
    Config config;
    GtkApplication* gtk = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool remote = false;
};

namespace {

constexpr const char* handler_name = "qm";
constexpr unsigned web_memory_limit_mb = 128;

// A variable set for one step of start-up and taken back after it. The
// toolkit and the web engine read a few of their choices from the environment
// only, and every program started later (the terminal, tmux, agents, the
// user's browser) must get the environment the app was given. A value the
// user set stays as it is. All of them are set before the toolkit starts,
// while this process has one thread: the toolkit's own threads (font loading
// among them) read the environment, and adding a name may move the whole
// table under them. Taking one back only closes the gap in place.
class StartupVariable {
public:
    StartupVariable(const char* name, const char* value) : name_(name), ours_(std::getenv(name) == nullptr) {
        if (ours_) ::setenv(name, value, 1);
    }
    ~StartupVariable() { take_back(); }
    void take_back() {
        if (ours_) ::unsetenv(name_);
        ours_ = false;
    }
    StartupVariable(const StartupVariable&) = delete;
    StartupVariable& operator=(const StartupVariable&) = delete;

private:
    const char* name_;
    bool ours_;
};

// Where the page's answers wait for the main thread.
struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
};

// Wraps the page's reply handle into a Reply callable from any thread.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    auto pending = std::shared_ptr<Pending>(
        new Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))}, [](Pending* p) {
            // The last reference may go on a worker; WebKit objects are released on the main thread.
            on_main_thread([p] {
                webkit_script_message_reply_unref(p->reply);
                g_object_unref(p->ctx);
                delete p;
            });
        });
    return [pending](Result<std::string> answer) {
        on_main_thread([pending, text = bridge::envelope(answer)] {
            JSCValue* v = jsc_value_new_string(pending->ctx, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        });
    };
}

void pick_folder(App* app, const json::Json& args, Reply reply) {
    std::string title = bridge::arg_text(args, "title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Choose a folder" : title.c_str(),
                                                    GTK_WINDOW(app->window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::string start = bridge::arg_text(args, "defaultPath");
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    auto* held = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                         json::Json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 answer = json::text(f);
                                 g_free(f);
                             }
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*r)(json::dump(answer));
                     }),
                     held);
    gtk_widget_show(dialog);
}

void message(App* app, const json::Json& args, Reply reply) {
    std::string kind = bridge::arg_text(args, "kind");
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    std::string title = bridge::arg_text(args, "title");
    // The text is shown as text, never as markup.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                               "%s", bridge::arg_text(args, "text").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? app->config.title.c_str() : title.c_str());
    auto* held = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*r)(std::string("null"));
                     }),
                     held);
    gtk_widget_show(dialog);
}

void open_url(const json::Json& args, const Reply& reply) {
    std::string url = bridge::arg_text(args, "url");
    if (!bridge::is_https_url(url)) {
        reply(fail(bridge::refuse_url(url)));
        return;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = "could not open " + url + ": " + (err ? err->message : "unknown error");
        g_clear_error(&err);
        reply(fail(text));
        return;
    }
    reply(std::string("null"));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw, gpointer data) {
    auto* app = static_cast<App*>(data);
    Reply reply = make_reply(raw, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        reply(fail("bridge: a call is one JSON text"));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto call = bridge::parse_call(text);
    g_free(text);
    if (!call) {
        reply(fail(call.error()));
        return TRUE;
    }
    if (call->cmd == bridge::svc_pick_folder)
        pick_folder(app, call->args, std::move(reply));
    else if (call->cmd == bridge::svc_message)
        message(app, call->args, std::move(reply));
    else if (call->cmd == bridge::svc_open_url)
        open_url(call->args, reply);
    else
        app->config.invoke(call->cmd, std::move(call->args), std::move(reply));
    return TRUE;
}

// Only pages of our own scheme load in the view; everything else, new
// windows included, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_shell_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = app->config.assets(path ? path : "/");
    if (!file) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", bridge::content_security_policy);
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A close request only hides the window; its page lives on.
gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;
}

// Each activation after the first is the app launched again while it runs:
// every window is shown and focused, with its page as it was.
void on_activate(GApplication* gapp, gpointer) {
    for (GList* l = gtk_application_get_windows(GTK_APPLICATION(gapp)); l; l = l->next) {
        gtk_widget_show(GTK_WIDGET(l->data));
        gtk_window_present(GTK_WINDOW(l->data));
    }
}

// The page's bridge, carried by the view's script message handler.
std::string page_script() {
    return bridge::script(std::string("  const handler = window.webkit.messageHandlers.") + handler_name +
                          ";\n  const send = (body) => handler.postMessage(body);");
}

// There is no global menu bar here, and a close only hides the window: the
// header bar's menu is where a user always finds Quit (its Ctrl+Q shown beside it).
void add_header_bar(App* app) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), app->config.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GMenu* menu = g_menu_new();
    GMenuItem* quit = g_menu_item_new("_Quit", "app.quit");
    g_menu_item_set_attribute(quit, "accel", "s", "<Primary>q");
    g_menu_append_item(menu, quit);
    g_object_unref(quit);
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    // A plain menu shows the accelerator beside Quit (this toolkit's popover menus do not).
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), FALSE);
    g_object_unref(menu);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    // F10 opens the menu, as it does in the desktop's own apps.
    GSimpleAction* open = g_simple_action_new("menu", nullptr);
    g_signal_connect(open, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer b) {
                         auto* toggle = GTK_TOGGLE_BUTTON(b);
                         gtk_toggle_button_set_active(toggle, !gtk_toggle_button_get_active(toggle));
                     }),
                     button);
    g_action_map_add_action(G_ACTION_MAP(app->window), G_ACTION(open));
    g_object_unref(open);
    const char* accels[] = {"F10", nullptr};
    gtk_application_set_accels_for_action(app->gtk, "win.menu", accels);
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(GTK_WINDOW(app->window), bar);
}

// What the window's steps take from the environment, each until its step is done.
struct WindowSwitches {
    // This process only shows the frames the web process paints (in shared
    // memory, as the page is never composited on the GPU), yet the engine
    // opens an EGL display here as the context is made, loading the whole GL
    // driver; with no EGL vendor to load it does without.
    StartupVariable no_egl{"__EGL_VENDOR_LIBRARY_FILENAMES", ""};
    // The web process starts with the page's load and takes its script
    // engine's options from the environment only. A small page that polls a
    // few times a second never pays back the compilers and the code they make.
    StartupVariable interpreter{"JSC_useJIT", "0"};
};

void build_window(App* app, WindowSwitches& switches) {
    // One small page: past these figures WebKit drops its caches and frees
    // what it can (the defaults scale with the machine's memory).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                "memory-pressure-settings", pressure, nullptr));
    // The web process, started later, needs its EGL display.
    switches.no_egl.take_back();
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    // One local page: no use for the browser's page and resource caches.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, scheme, serve, app, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                     G_CALLBACK(on_message), app);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, nullptr);
    std::string allow = std::string(scheme) + "://*/*";
    const char* allowlist[] = {allow.c_str(), nullptr};
    WebKitUserScript* bridge =
        webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowlist, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);

    app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                             nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(app->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("QM_WEB_INSPECTOR") != nullptr);
    // Compositing costs a GPU-less machine a large share of the page's memory
    // (and leaves tooltips' old frames painted over the page); a flat page
    // gains nothing from it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), app);
    g_signal_connect(app->view, "create", G_CALLBACK(on_create), app);

    app->window = gtk_application_window_new(app->gtk);
    gtk_window_set_title(GTK_WINDOW(app->window), app->config.title.c_str());
    add_header_bar(app);
    gtk_window_set_default_size(GTK_WINDOW(app->window), app->config.width, app->config.height);
    GdkGeometry hints{};
    hints.min_width = app->config.min_width;
    hints.min_height = app->config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(app->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(app->window, "delete-event", G_CALLBACK(on_delete), app);
    gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
    gtk_widget_show(GTK_WIDGET(app->view));

    std::string uri = std::string(scheme) + "://app/" + app->config.page;
    webkit_web_view_load_uri(app->view, uri.c_str());
    switches.interpreter.take_back();
}

void add_quit(App* app) {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         g_application_quit(G_APPLICATION(data));
                     }),
                     app->gtk);
    g_action_map_add_action(G_ACTION_MAP(app->gtk), G_ACTION(quit));
    g_object_unref(quit);
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app->gtk, "app.quit", accels);
}

}  // namespace

void on_main_thread(std::function<void()> fn) {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        fn();
        return;
    }
    // Not g_main_context_invoke: that runs the function on the calling worker
    // whenever it finds the context free (before the loop runs, or after it
    // ended at quit), and WebKit must only be touched from the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, main);
    g_source_unref(source);
}

bool is_shell_uri(std::string_view uri) {
    std::string_view s(scheme);
    return uri.size() > s.size() + 3 && uri.substr(0, s.size()) == s && uri.substr(s.size(), 3) == "://";
}

Result<App*> build(Config config) {
    WindowSwitches switches;
    bool display = false;
    {
        // Nothing in the window draws with GL, and probing for it as the
        // display opens loads the GL driver into this process.
        StartupVariable no_gl("GDK_GL", "disable");
        display = gtk_init_check(nullptr, nullptr);
    }
    if (!display) {
        const char* d = std::getenv("DISPLAY");
        return fail(Errc::blocked, "no display answers " +
                                       (d && *d ? "at DISPLAY=" + shown(d) : std::string("(DISPLAY is not set)")) +
                                       ": run quiltmark in a desktop session, or set DISPLAY to a running X server "
                                       "(for example DISPLAY=:0)");
    }
    // The page is dark; the toolkit's own parts (the header bar, a <select>'s
    // pop-up list, the folder picker, message dialogs) follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    auto app = std::make_unique<App>();
    app->config = std::move(config);
    app->gtk = gtk_application_new(app->config.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app->gtk, "activate", G_CALLBACK(on_activate), app.get());
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app->gtk), nullptr, &err)) {
        std::string text = err ? err->message : "could not register the application";
        g_clear_error(&err);
        g_object_unref(app->gtk);
        return fail(text);
    }
    app->remote = g_application_get_is_remote(G_APPLICATION(app->gtk));
    if (!app->remote) {
        build_window(app.get(), switches);
        add_quit(app.get());
    }
    return app.release();
}

void quit(App* app) { g_application_quit(G_APPLICATION(app->gtk)); }

int run(App* app) {
    if (app->remote) {
        g_application_activate(G_APPLICATION(app->gtk));
        // The activation is a D-Bus message; make sure it left before we exit.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app->gtk)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return 0;
    }
    return g_application_run(G_APPLICATION(app->gtk), 0, nullptr);
}

}  // namespace qm::shell
