#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <span>
#include <string>

namespace quarn_analysis::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

} // namespace quarn_analysis::base64
