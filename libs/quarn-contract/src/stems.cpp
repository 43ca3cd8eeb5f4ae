#include "quarn_contract/stems.hpp"

#include <array>

namespace quarn_contract::stems {

StemProviderLicense
stem_provider_license(std::string code,
                      std::span<const model_license::ModelLicenseNotice> notices) {
    StemProviderLicense license{std::move(code), std::nullopt};
    for (const auto& n : notices) {
        if (license.model)
            *license.model += ", ";
        else
            license.model.emplace();
        *license.model += n.spdx;
    }
    return license;
}

StemModelFacts stem_model_facts(std::string_view model) {
    struct Row {
        std::string_view id, label, description;
    };
    static constexpr std::array<Row, 3> rows{{
        {"htdemucs", "Standard",
         "Four stems. Balanced speed and quality; the recommended default."},
        {"htdemucs_ft", "Fine-tuned",
         "Four stems with the best separation. Roughly four times slower."},
        {"htdemucs_6s", "Six stems",
         "Adds guitar and piano. Those two stems are less reliable than the core four."},
    }};
    for (const auto& r : rows) {
        if (r.id == model) return {std::string(r.label), std::string(r.description)};
    }
    return {std::string(model), "Stem separation model."};
}

} // namespace quarn_contract::stems
