#pragma once
// Which program answers the attention door (the qm tool, "attention door <verb>").
#include <string>

namespace qm::attention::door {

// QM_ATTENTION_QM when set and not empty; else HOME/.local/bin/qm when that is
// an executable file; else the qm tool shipped beside this program; else
// HOME/.local/bin/qm all the same. Looked up anew for every door call.
std::string hook_qm();

}  // namespace qm::attention::door
