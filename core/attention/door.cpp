#include "core/attention/door.hpp"

#include <sys/stat.h>

#include "core/install/setup_ctx.hpp"
#include "core/base/text.hpp"

namespace qm::door {

namespace {
bool executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

std::string hook_qm() {
    // A set but empty (or non-UTF-8) value counts as unset.
    if (auto v = env_nonempty("QM_ATTENTION_QM"); v && is_valid_utf8(*v)) return *v;
    auto home = env_raw("HOME");
    std::string linked = (home && is_valid_utf8(*home) ? *home : std::string()) + "/.local/bin/qm";
    if (executable_file(linked)) return linked;
    if (auto shipped = install_io::qm_binary()) return lossy_utf8(*shipped);
    return linked;
}

}  // namespace qm::door
