#pragma once
// What the FLAC encoder tests share: encoded bytes as unsigned octets, and the names they use.
#include "quarn_media/export/flac.hpp"

#include "export_support.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace flac_test {

using namespace quarn_media::export_;
using export_support::from_raw;
using export_support::mixed_signal;

inline std::vector<std::uint8_t> as_u8(std::span<const std::byte> b) {
    std::vector<std::uint8_t> out;
    for (const std::byte x : b)
        out.push_back(std::to_integer<std::uint8_t>(x));
    return out;
}

} // namespace flac_test
