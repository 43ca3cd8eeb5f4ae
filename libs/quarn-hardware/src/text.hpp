#pragma once
// Small text steps shared by the tool parsers of this library.
#include "quarn_contract/unicode.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_hardware::text {

// Split at line feeds, one carriage return removed from each line's end; empty lines dropped.
inline std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Every piece between separators; at least one (the whole text).
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// Unicode White_Space removed from both ends.
inline std::string_view trim(std::string_view text) {
    return quarn_contract::unicode::trim_white_space(text);
}

// A double as an unsigned 64-bit whole number: below zero (and not a number) gives 0, beyond
// the range gives the largest value.
inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Rounded half up (floor of the value plus one half), saturating.
inline std::uint64_t round_half_up_u64(double v) {
    return saturating_u64(std::floor(v + 0.5));
}

// Gigabytes as a whole number, floor(mib / 1024 + 0.5), written without a fraction.
inline std::string whole_gb(std::uint64_t mib) {
    return std::to_string(round_half_up_u64(static_cast<double>(mib) / 1024.0));
}

} // namespace quarn_hardware::text
