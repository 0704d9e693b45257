#pragma once
// Failures are values: an operation answers its value or the error text the
// user will read. Exceptions never cross a module boundary.
#include <expected>
#include <string>
#include <utility>

namespace qm {

// A result nobody looks at is a failure nobody sees: dropping one is a
// warning. `(void)` marks the rare call whose failure truly does not matter.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
    using Base = std::expected<T, std::string>;

public:
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace qm
