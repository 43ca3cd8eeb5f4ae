#pragma once
// The legal and distribution evaluation a processor pack may carry in its manifest.
//
// A shared record of the processing contract; the pack format keeps its own copy of the
// definition here so that manifests can be read without that library.
#include "quarn_json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk::processor_evaluation {

enum class EvaluationStatus : std::uint8_t {
    CommercialCandidate,
    EvaluationOnly,
    LicenceRequired,
    Blocked
};
enum class EvaluationDistribution : std::uint8_t { PublicCatalog, PrivateLab, VendorDirectOnly };

} // namespace quarn_sdk::processor_evaluation

template <> struct quarn_json::EnumTags<quarn_sdk::processor_evaluation::EvaluationStatus> {
    static constexpr std::array<std::string_view, 4> tags{"commercial-candidate", "evaluation-only",
                                                          "licence-required", "blocked"};
};
template <> struct quarn_json::EnumTags<quarn_sdk::processor_evaluation::EvaluationDistribution> {
    static constexpr std::array<std::string_view, 3> tags{"public-catalog", "private-lab",
                                                          "vendor-direct-only"};
};

namespace quarn_sdk::processor_evaluation {

// Refuses members it does not name.
struct ProcessorEvaluationV1 {
    EvaluationStatus status = EvaluationStatus::CommercialCandidate;
    EvaluationDistribution distribution = EvaluationDistribution::PublicCatalog;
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
    static constexpr auto json_fields() {
        using quarn_json::field;
        using E = ProcessorEvaluationV1;
        return std::tuple{field("status", &E::status),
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

} // namespace quarn_sdk::processor_evaluation
