#pragma once
// The listen-gate command, which only a development build serves.
#include <expected>
#include <string>
#include <string_view>

namespace quarn_desktop_lib::listen_gate {

inline constexpr std::string_view kRefusal = "listen gates are a dev-build tool";

/// The answer to "listen_gate_record" with a verdict row: the path of the file the row was
/// appended to, or why it was not. This build keeps no verdict file.
inline std::expected<std::string, std::string> record(std::string_view /*row*/) {
    return std::unexpected(std::string(kRefusal));
}

} // namespace quarn_desktop_lib::listen_gate
