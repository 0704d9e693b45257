#pragma once
// The notification centre the notify app posts its banners through. On Linux:
// org.freedesktop.Notifications on the session bus (GIO), plus a private
// record store of the banners this app delivered (a 0700 folder of 0600
// records), which gives replacement by identifier, the delivered list,
// withdrawal and the command a click runs. Main loop: the GLib default one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace qm::platform {

struct BannerRequest {
    std::string id;                         // a later banner with the same id replaces this one
    std::string title;
    std::optional<std::string> subtitle;
    std::string body;                       // plain text
    std::optional<std::string> thread;
    std::optional<std::string> activate;    // the shell command a click runs
    bool default_sound = false;
    std::optional<std::string> sound_file;  // a sound found on disk
    std::optional<std::string> sound_name;  // else a name for the server to look up
};

struct Authorization {
    bool granted = false;
    std::optional<std::string> error;       // why, when the service said so
};

struct DeliveredBanner {
    std::string id;
    std::string title;
};

// The raw setting values of the platform: 0 not supported, 1 disabled, 2 enabled.
struct NotificationSettings {
    std::string authorization;  // "notDetermined", "denied", "authorized", ...
    int alerts = 0;
    int sound = 0;
};

struct NotificationCentre {
    virtual ~NotificationCentre() = default;
    virtual Authorization request_authorization() = 0;
    // The error is the centre's text when it refused the banner; a record
    // store another process kept locked past the wait is `Errc::conflict`.
    virtual Status post(const BannerRequest& banner) = 0;
    virtual std::vector<DeliveredBanner> delivered() = 0;
    // One banner by identifier, or every banner of this app. Fails only when
    // the record store could not be locked.
    virtual Status withdraw(const std::optional<std::string>& id) = 0;
    virtual NotificationSettings settings() = 0;
    // While the main loop runs, a click on one of this app's banners calls
    // `on_click` with the banner's command (none when it has none). Each click
    // is handed to one process only, however many listen.
    virtual void listen_for_clicks(std::function<void(std::optional<std::string>)> on_click) = 0;
};

// `store` is the record folder; `app_name` the name banners are posted under.
std::unique_ptr<NotificationCentre> freedesktop_notifications(const std::string& app_name,
                                                              const std::string& store);

// Markup the servers that advertise "body-markup" would read, escaped.
std::string escape_body_markup(const std::string& text);

}  // namespace qm::platform
