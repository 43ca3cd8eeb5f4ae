#pragma once
// The listen-gate command, which only a development build serves.
#include <string_view>

namespace quarn_desktop_lib::listen_gate {

inline constexpr std::string_view kRefusal = "listen gates are a dev-build tool";

} // namespace quarn_desktop_lib::listen_gate
