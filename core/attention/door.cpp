#include "core/attention/door.hpp"

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/setup_ctx.hpp"

namespace qm::attention::door {

std::string hook_qm() {
    // A set but empty (or non-UTF-8) value counts as unset.
    if (auto v = env_nonempty("QM_ATTENTION_QM"); v && is_valid_utf8(*v)) return *v;
    auto home = env_raw("HOME");
    std::string linked = (home && is_valid_utf8(*home) ? *home : std::string()) + "/.local/bin/qm";
    if (files::has_exec_bit(linked)) return linked;
    if (auto shipped = install::io::qm_binary()) return lossy_utf8(*shipped);
    return linked;
}

}  // namespace qm::attention::door
