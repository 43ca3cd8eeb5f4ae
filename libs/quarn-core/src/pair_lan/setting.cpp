#include "quarn_core/pair_lan/setting.hpp"

#include "quarn_storage/document.hpp"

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

namespace document = quarn_storage::document;

// Three members (a switch, an address, a port): anything near this size is not a setting.
constexpr std::size_t kMaxSettingBytes = 64 * 1024;

} // namespace

LanSetting LanSetting::read(const std::filesystem::path& profile_dir) {
    // The user's own file, read through the profile's one document protocol and never written
    // here: a malformed one stays as it was written. Larger than the cap or not a regular file
    // reads as a file that cannot be read: LAN pairing stays off.
    auto spec = document::Spec::of(profile_dir / "pairing" / "lan.json", kMaxSettingBytes,
                                   "pairing/lan.json", "quarn_core::pair_lan::setting");
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    document::File file(std::move(spec));
    auto opened = file.open<LanSetting>([](std::string_view text) -> document::Verdict<LanSetting> {
        auto parsed = quarn_json::from_text<LanSetting>(text);
        if (!parsed) return document::Unparsable{parsed.error().display()};
        return std::move(*parsed);
    });
    if (opened.found.state == document::State::Damaged) {
        tracing::warn("quarn_core::pair_lan::setting",
                      "pairing/lan.json is malformed; LAN pairing stays off",
                      {{"error", tracing::ErrorText{opened.found.why}}});
    }
    return opened.doc.value_or(LanSetting{});
}

} // namespace quarn_core::pair_lan::setting
