#pragma once
// The desktop as the pill sees it at a show, read from the X server the
// panel is on: the screens with their work areas, the pointer and the
// terminal's windows.
#include "companions/pill/place.hpp"

namespace qm::pill {

Desktop read_desktop();

}  // namespace qm::pill
