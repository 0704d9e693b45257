#pragma once
// The X window list as tests and benchmarks look for their own windows.
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11_windows.hpp"

namespace qm::test {

// The viewable top-level windows whose WM_CLASS class is `cls`, frontmost first.
inline std::vector<x11::WindowInfo> windows_of_class(x11::Display* dpy, std::string_view cls) {
    return x11::windows_of_classes(dpy, {std::string(cls)}, false);
}

}  // namespace qm::test
