#pragma once
// A native question dialog with a confirming and a cancelling button. It
// waits for its answer on the event loop, so neither the loop nor the caller
// blocks on the user.
#include <functional>
#include <string>

namespace qm::dialog {

struct Question {
    std::string title;
    std::string message;  // shown as text, never as markup
    std::string confirm;  // the default button
    std::string cancel;
};

// Shows the dialog; `answered(true)` when the user chose the confirming
// button, `answered(false)` for the other one or a dismissal. Call on the
// event loop's thread (shell::on_main_thread from elsewhere).
void ask(const Question& q, std::function<void(bool confirmed)> answered);

}  // namespace qm::dialog
