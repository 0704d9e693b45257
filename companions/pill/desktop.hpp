#pragma once
// The desktop as the pill sees it at a show: screens and the pointer from
// GDK, the terminal's windows from the X server.
#include "companions/pill/place.hpp"

namespace qm::pill {

Desktop read_desktop();

}  // namespace qm::pill
