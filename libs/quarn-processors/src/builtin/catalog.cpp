#include "quarn_processors/builtin/catalog.hpp"

#include <vector>

namespace quarn_processors::builtin::catalog {

namespace {

using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::processor_evaluation::ProcessorEvaluationV1;
using quarn_contract::sdk_types::EvaluationStatus;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

ProcessorEvaluationV1 evaluation(EvaluationStatus status, std::string code_license,
                                 std::vector<std::string> dependencies, std::string terms,
                                 std::string revision, std::string acknowledgement,
                                 std::optional<std::string> blocker) {
    ProcessorEvaluationV1 e;
    e.status = status;
    e.distribution = EvaluationDistribution::PublicCatalog;
    e.code_license = std::move(code_license);
    e.dependency_licenses = std::move(dependencies);
    e.terms_url = std::move(terms);
    e.notice_path = "built-in";
    e.upstream_revision = std::move(revision);
    e.acknowledgement = std::move(acknowledgement);
    e.release_blocker = std::move(blocker);
    return e;
}

std::vector<BuiltinProcessorDefinition> make() {
    std::vector<BuiltinProcessorDefinition> out;
    out.push_back(
        {"vx.quarn.builtin.dsp",
         "Quarn DSP",
         "1.0.0",
         {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect},
         evaluation(EvaluationStatus::CommercialCandidate, "First-party (Vexlo Vexlo LLC)", {},
                    "https://quarn.app", "quarn-dsp@1.0.0",
                    "First-party spectral-flux tempo and Krumhansl-Schmuckler key "
                    "estimation. No third-party terms apply.",
                    std::nullopt),
         "First-party",
         "Vexlo Vexlo LLC",
         std::nullopt});
    out.push_back(
        {"vx.quarn.builtin.musictempo",
         "MusicTempo",
         "1.0.3",
         {ProcessorAnalysisCapability::BpmDetect},
         evaluation(EvaluationStatus::CommercialCandidate, "MIT", {"music-tempo@1.0.3 (MIT)"},
                    "https://github.com/killercrush/music-tempo/blob/master/LICENSE",
                    "music-tempo@1.0.3",
                    "MIT-licensed onset-clustering tempo estimator (Dixon 2001 family), "
                    "ported into Quarn and shipped with it.",
                    std::nullopt),
         "MIT",
         "killercrush (music-tempo)",
         "https://github.com/killercrush/music-tempo"});
    out.push_back(
        {"vx.quarn.builtin.essentia",
         "Essentia (not in this build)",
         "0.1.3",
         {},
         evaluation(EvaluationStatus::EvaluationOnly, "AGPL-3.0-only",
                    {"essentia.js@0.1.3 (AGPL-3.0)"},
                    "https://essentia.upf.edu/licensing_information.html", "essentia.js@0.1.3",
                    "Essentia is not in this build. Its only implementation, essentia.js, "
                    "is AGPL-3.0, which the Quarn core does not ship; use Quarn DSP for "
                    "key detection.",
                    "Not in this build: essentia.js is AGPL-3.0 and has no "
                    "licence-compatible native port."),
         "AGPL-3.0-only",
         "Music Technology Group, Universitat Pompeu Fabra",
         "https://essentia.upf.edu"});
    out.push_back(
        {"vx.quarn.builtin.aubio",
         "aubio",
         "0.4.9",
         {ProcessorAnalysisCapability::BpmDetect},
         evaluation(EvaluationStatus::EvaluationOnly, "GPL-3.0-or-later", {"aubio@0.4.9 (GPL-3.0)"},
                    "https://aubio.org/license", "aubio@0.4.9 (ported to C++ for Quarn)",
                    "aubio 0.4.9 tempo tracking, ported into Quarn. aubio is GPL-3.0. It "
                    "ships in this alpha strictly for detector evaluation and "
                    "comparison. Selecting it records your acknowledgement that results "
                    "are for evaluation.",
                    "GPL-3.0: remove, relicense, or open-source the application before "
                    "any commercial release."),
         "GPL-3.0-or-later",
         "Paul Brossier (aubio)",
         "https://aubio.org"});
    return out;
}

} // namespace

std::span<const BuiltinProcessorDefinition> builtin_processors() {
    static const std::vector<BuiltinProcessorDefinition> entries = make();
    return entries;
}

} // namespace quarn_processors::builtin::catalog
