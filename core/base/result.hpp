#pragma once
// Failures are values: an operation answers its value or the error text the
// user will read. Exceptions never cross a module boundary.
#include <expected>
#include <string>
#include <utility>

namespace qm {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace qm
