#pragma once
// Model content licence notices that plug-in packs declare for the models they ship, and the
// user's acknowledgement of one notice. The pack format checks a manifest's raw notices (count,
// keys, lengths, patterns) before reading; an installed manifest is read without that check, so
// these readers stand on their own: they check form, skip unknown keys and accept empty texts.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_contract::model_license {

enum class ModelCommercialUse : std::uint8_t { Yes, CreatorOnly, No };

} // namespace quarn_contract::model_license

template <> struct quarn_json::EnumTags<quarn_contract::model_license::ModelCommercialUse> {
    static constexpr std::array<std::string_view, 3> tags{"yes", "creatorOnly", "no"};
};

namespace quarn_contract::model_license {

using quarn_json::field;
using quarn_json::Finite;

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
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using N = ModelLicenseNotice;
        return quarn_json::Fields{field("spdx", &N::spdx),
                                  field("model", &N::model),
                                  field("summary", &N::summary),
                                  field("termsUrl", &N::terms_url),
                                  field("revision", &N::revision),
                                  field("commercial", &N::commercial),
                                  field("revenueCapUsd", &N::revenue_cap_usd),
                                  field("attribution", &N::attribution)};
    }
};

// The notice as messages name it: the model, " (", the licence identifier, ")".
std::string display(const ModelLicenseNotice& notice);

struct ModelLicenseAcknowledgement {
    std::string plugin_id;
    std::string model;
    std::string revision;
    std::string spdx;
    Finite acknowledged_at; // milliseconds since the Unix epoch

    bool operator==(const ModelLicenseAcknowledgement&) const = default;
    static constexpr std::string_view json_name = "ModelLicenseAcknowledgement";
    template <class = void> static constexpr auto json_fields() {
        using A = ModelLicenseAcknowledgement;
        return quarn_json::Fields{field("pluginId", &A::plugin_id), field("model", &A::model),
                                  field("revision", &A::revision), field("spdx", &A::spdx),
                                  field("acknowledgedAt", &A::acknowledged_at)};
    }
};

} // namespace quarn_contract::model_license

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::model_license::ModelLicenseNotice);
QUARN_JSON_EXTERN_RECORD(quarn_contract::model_license::ModelLicenseAcknowledgement);
