#pragma once
// Model licence notices: the content licence of each AI model a pack ships, which the user
// acknowledges before the pack is installed, and the key that matches an acknowledgement to a
// notice.
//
// The notice is a shared record of the processing contract; the pack format keeps its own copy of
// the definition here so that manifests can be read without that library.
#include "quarn_json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_sdk::model_license {

enum class ModelCommercialUse : std::uint8_t { Yes, CreatorOnly, No };

} // namespace quarn_sdk::model_license

template <> struct quarn_json::EnumTags<quarn_sdk::model_license::ModelCommercialUse> {
    static constexpr std::array<std::string_view, 3> tags{"yes", "creatorOnly", "no"};
};

namespace quarn_sdk::model_license {

// One model's notice. Unknown members are skipped when read (the manifest validation refuses them
// first); "revenueCapUsd" is an unsigned integer of whole US dollars.
struct ModelLicenseNotice {
    std::string spdx;
    std::string model;
    std::string summary;
    std::string terms_url;
    std::string revision;
    std::optional<ModelCommercialUse> commercial;
    std::optional<std::uint64_t> revenue_cap_usd;
    std::optional<std::string> attribution;

    bool operator==(const ModelLicenseNotice&) const = default;

    static constexpr std::string_view json_name = "ModelLicenseNotice";
    static constexpr auto json_fields() {
        using quarn_json::field;
        using N = ModelLicenseNotice;
        return std::tuple{field("spdx", &N::spdx),
                          field("model", &N::model),
                          field("summary", &N::summary),
                          field("termsUrl", &N::terms_url),
                          field("revision", &N::revision),
                          field("commercial", &N::commercial),
                          field("revenueCapUsd", &N::revenue_cap_usd),
                          field("attribution", &N::attribution)};
    }
};

// The acknowledgement key of (pack id, model, revision): the compact JSON text of the array of
// the three texts, e.g. ["vx.quarn.engine.acestep","base","r1"]. Two notices of a pack need one
// acknowledgement exactly when their keys are equal.
std::string model_license_key(std::string_view plugin_id, std::string_view model,
                              std::string_view revision);

} // namespace quarn_sdk::model_license
