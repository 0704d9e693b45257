#pragma once
// The plan fingerprint: the install goes ahead only when the plan it makes
// has the fingerprint of the plan the user was shown.
#include <string>
#include <string_view>

#include "core/install/model.hpp"

namespace qm::install {

// 64 lower-case hexadecimal digits of the SHA-256 digest.
std::string sha256_hex(std::string_view bytes);

// The text the fingerprint is taken over: the component names, then one line
// per change with its path, operation and the state found on disk. Whys,
// undo kinds and notes are left out.
std::string fingerprint_text(const Plan& plan);
std::string plan_fingerprint(const Plan& plan);

}  // namespace qm::install
