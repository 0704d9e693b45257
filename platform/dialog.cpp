/*
 * Shows a modal question dialog and returns at once; the answer comes later through the response
 * signal on the event loop. The callback moves to the heap and its pointer rides as the signal's
 * data. The handler takes ownership back, destroys the dialog and then calls the callback, with
 * true only for the accept response.
 */
#include "platform/dialog.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace qm::dialog {

void ask(const Question& q, std::function<void(bool confirmed)> answered) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          q.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), q.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(d), q.cancel.c_str(), GTK_RESPONSE_CANCEL, q.confirm.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Enter confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    auto* held = new std::function<void(bool)>(std::move(answered));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         (*fn)(response == GTK_RESPONSE_ACCEPT);
                     }),
                     held);
    gtk_widget_show(d);
}

}  // namespace qm::dialog
