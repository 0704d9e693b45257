// labels: x11
// The "quiltmark updated" question: its title, text and buttons, and the
// answer each button (or closing it) gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <gtk/gtk.h>

#include "app/updater.hpp"
#include "platform/dialog.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

const test::PrivateGuiHome private_home;

// Walks every toplevel window and keeps the last visible message dialog. It returns null when none
// is shown, and the end of each round relies on that to see the dialog gone.
GtkWindow* shown_dialog() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

// Gives null when the dialog has no widget for that response or the widget is not a button, so the
// ASSERT below fails instead of the test clicking through a bad cast.
GtkButton* button_for(GtkWindow* w, GtkResponseType response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), response);
    return b && GTK_IS_BUTTON(b) ? GTK_BUTTON(b) : nullptr;
}

// Runs every pending GTK event, so the dialog is shown and its response handler has run before the
// next check.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

TEST(UpdateDialog, RestartOrLater) {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    // The version text holds "<b>" so the test can see it shown as plain text rather than read as
    // markup.
    const dialog::Question q{updater::dialog_title, updater::dialog_message("0.2.0 <b>"), updater::restart_button,
                             updater::later_button};

    enum Do { restart, later, close };
    // Each pass asks again and gets a fresh dialog, because the previous one must be gone by the
    // end of its pass.
    for (Do what : {restart, later, close}) {
        std::optional<bool> answer;
        dialog::ask(q, [&](bool yes) { answer = yes; });
        pump();
        GtkWindow* w = shown_dialog();
        ASSERT_TRUE(w);
        EXPECT_STREQ(gtk_window_get_title(w), "quiltmark updated");
        gchar* text = nullptr;
        gboolean markup = TRUE;
        g_object_get(w, "text", &text, "use-markup", &markup, nullptr);
        EXPECT_STREQ(text, "quiltmark 0.2.0 <b> is installed. Restart the dashboard to use it? Your panes keep running.");
        EXPECT_FALSE(markup);
        g_free(text);
        GtkButton* yes = button_for(w, GTK_RESPONSE_ACCEPT);
        GtkButton* no = button_for(w, GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(yes && no);
        EXPECT_STREQ(gtk_button_get_label(yes), "Restart");
        EXPECT_STREQ(gtk_button_get_label(no), "Later");
        EXPECT_FALSE(answer);  // nothing until the user answers

        if (what == restart) gtk_button_clicked(yes);
        if (what == later) gtk_button_clicked(no);
        // Closing the window is a third way out, and it must give the same answer as Later.
        if (what == close) gtk_window_close(w);
        pump();
        ASSERT_TRUE(answer) << what;
        // Restart answers true; Later and closing both answer false.
        EXPECT_EQ(*answer, what == restart);
        EXPECT_FALSE(shown_dialog());
    }
}
