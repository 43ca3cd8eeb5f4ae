#pragma once
// The LAN pairing setting "pairing/lan.json" in the profile.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quarn_core::pair_lan::setting {

inline constexpr std::uint16_t kDefaultPort = 47600;

struct LanSetting {
    bool enabled = false;
    std::optional<std::string> bind; // an IPv4 or IPv6 address
    std::optional<std::uint16_t> port;

    static constexpr std::string_view json_name = "LanSetting";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("enabled", &LanSetting::enabled).defaulted(),
                                  field("bind", &LanSetting::bind),
                                  field("port", &LanSetting::port)};
    }
    static std::optional<std::string> json_check(const LanSetting& s);

    // Off when the file cannot be read; off with a warning when it cannot be parsed.
    static LanSetting read(const std::filesystem::path& profile_dir);
};

} // namespace quarn_core::pair_lan::setting
