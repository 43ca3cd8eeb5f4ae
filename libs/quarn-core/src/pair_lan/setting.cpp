#include "quarn_core/pair_lan/setting.hpp"

#include "quarn_storage/read_file.hpp"

#include "quarn_core/tracing.hpp"

#include <arpa/inet.h>

namespace quarn_core::pair_lan::setting {

std::optional<std::string> LanSetting::json_check(const LanSetting& s) {
    if (!s.bind) return std::nullopt;
    unsigned char buf[16];
    if (::inet_pton(AF_INET, s.bind->c_str(), buf) == 1) return std::nullopt;
    if (::inet_pton(AF_INET6, s.bind->c_str(), buf) == 1) return std::nullopt;
    return std::string("invalid IP address syntax");
}

namespace {

// Three members (a switch, an address, a port): anything near this size is not a setting.
constexpr std::size_t kMaxSettingBytes = 64 * 1024;

} // namespace

LanSetting LanSetting::read(const std::filesystem::path& profile_dir) {
    const auto path = profile_dir / "pairing" / "lan.json";
    // Larger than the cap reads as a file that cannot be read: LAN pairing stays off.
    auto text = quarn_storage::read_document(path, kMaxSettingBytes);
    if (!text) return {};
    auto parsed = quarn_json::from_text<LanSetting>(*text);
    if (!parsed) {
        tracing::warn("quarn_core::pair_lan::setting",
                      "pairing/lan.json is malformed; LAN pairing stays off",
                      {{"error", tracing::ErrorText{parsed.error().display()}}});
        return {};
    }
    return *parsed;
}

} // namespace quarn_core::pair_lan::setting
