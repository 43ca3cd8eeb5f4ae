#pragma once
// The legal and distribution evaluation a processor pack discloses ("evaluation" of its
// manifest). Its reader is strict: a key it does not name refuses the whole evaluation. The pack
// format's checks of the values (non-empty texts, https terms, safe notice path) are its own.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::processor_evaluation {

enum class EvaluationDistribution : std::uint8_t { PublicCatalog, PrivateLab, VendorDirectOnly };

} // namespace quarn_contract::processor_evaluation

template <>
struct quarn_json::EnumTags<quarn_contract::processor_evaluation::EvaluationDistribution> {
    static constexpr std::array<std::string_view, 3> tags{"public-catalog", "private-lab",
                                                          "vendor-direct-only"};
};

namespace quarn_contract::processor_evaluation {

using quarn_contract::sdk_types::EvaluationStatus;
using quarn_json::field;

struct ProcessorEvaluationV1 {
    EvaluationStatus status = EvaluationStatus::Blocked;
    EvaluationDistribution distribution = EvaluationDistribution::VendorDirectOnly;
    std::string code_license;
    std::optional<std::string> model_license;
    std::vector<std::string> dependency_licenses;
    std::string terms_url;
    std::string notice_path;
    std::string upstream_revision;
    std::string acknowledgement;
    std::optional<std::string> release_blocker;

    bool operator==(const ProcessorEvaluationV1&) const = default;
    static constexpr std::string_view json_name = "ProcessorEvaluationV1";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using E = ProcessorEvaluationV1;
        return quarn_json::Fields{field("status", &E::status),
                                  field("distribution", &E::distribution),
                                  field("codeLicense", &E::code_license),
                                  field("modelLicense", &E::model_license),
                                  field("dependencyLicenses", &E::dependency_licenses),
                                  field("termsUrl", &E::terms_url),
                                  field("noticePath", &E::notice_path),
                                  field("upstreamRevision", &E::upstream_revision),
                                  field("acknowledgement", &E::acknowledgement),
                                  field("releaseBlocker", &E::release_blocker)};
    }
};

// A manifest's optional "evaluation": null and absence both read as none (Codec<optional>), and
// none is written as null.
using OptionalEvaluation = std::optional<ProcessorEvaluationV1>;

} // namespace quarn_contract::processor_evaluation

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::processor_evaluation::ProcessorEvaluationV1);
