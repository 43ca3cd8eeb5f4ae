#pragma once
// The drag image of files dragged out of the window: a 16 × 16 RGBA PNG, a filled disc of the
// opaque colour #7C5CFF on a transparent background.
#include <string>

namespace quarn_desktop_lib::drag_icon {
std::string png();
} // namespace quarn_desktop_lib::drag_icon
