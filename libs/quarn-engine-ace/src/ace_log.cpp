#include "quarn_engine_ace/ace_log.hpp"
#include "quarn_engine_ace/ace_log_patterns.hpp"
#include "quarn_engine_ace/progress_tracker.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quarn_engine_ace::ace_log_patterns {

namespace {

// RE2's \s, \S and \d are ASCII-only; the engine's lines are matched with Unicode classes.
// White_Space is \p{Z} together with the C0 spaces and NEL.
#define QUARN_WS "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"
constexpr const char* kSources[patterns::kCount] = {
    "^\\[Server\\] Job [^" QUARN_WS "]+ created \\(LM",
    "^\\[fill Batch\\p{Nd}+\\]|^\\[LM-Phase2\\] N=\\p{Nd}+, CoT\\[0\\]:",
    "^([a-z]+):[" QUARN_WS "]*(.*)$",
    "^\\[LM-Phase2\\] Step \\p{Nd}+, \\p{Nd}+ active, (\\p{Nd}+) total codes",
    "^\\[LM-Phase2 Batch0\\] seed=\\p{Nd}+, (\\p{Nd}+) codes",
    "^\\[Ace-LM\\] Total (\\p{Nd}+)ms",
    "^\\[Server\\] Job [^" QUARN_WS "]+ created \\(\\p{Nd}+ requests?\\)",
    "^\\[DiT\\] Step (\\p{Nd}+)/(\\p{Nd}+) t=([\\p{Nd}.]+)",
    "^\\[DiT-Generate\\] Total: ([\\p{Nd}.]+) ms",
    "^\\[Context\\] Decoded: \\p{Nd}+ codes -> (\\p{Nd}+) frames",
    "^\\[VAE-Decode Batch0\\] Decode: ([\\p{Nd}.]+) ms",
};
#undef QUARN_WS

} // namespace

const std::array<const RE2*, patterns::kCount>& patterns::PATTERNS() {
    static const std::array<const RE2*, kCount> built = [] {
        std::array<const RE2*, kCount> out{};
        RE2::Options options;
        options.set_log_errors(false);
        // "." must not cross a line break; the text is one line anyway.
        for (std::size_t i = 0; i < kCount; ++i)
            out[i] = new RE2(kSources[i], options); // lives for the process
        return out;
    }();
    return built;
}

std::optional<double> finite(std::string_view text) {
    const std::string trimmed(quarn_contract::unicode::trim_white_space(text));
    if (trimmed.empty()) return std::nullopt;
    // strtod reads the decimal forms and the words for infinity and not-a-number; a hexadecimal
    // form is not decimal and is refused.
    if (trimmed.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(trimmed.c_str(), &end);
    if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> number(std::string_view text, unsigned bits) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    if (bits < 64 && v > ((std::uint64_t{1} << bits) - 1)) return std::nullopt;
    return v;
}

} // namespace quarn_engine_ace::ace_log_patterns

namespace quarn_engine_ace::ace_log {

namespace ap = ace_log_patterns;
using namespace progress;

std::vector<GenerationProgress> AceLogParser::push(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    const auto& p = ap::patterns::PATTERNS();
    const re2::StringPiece piece(line.data(), line.size());
    std::vector<GenerationProgress> out;
    const auto trim = [](std::string_view s) {
        return std::string(quarn_contract::unicode::trim_white_space(s));
    };

    if (in_plan_block_) {
        if (line.size() >= 2 && line.starts_with("  ") && pending_caption_) {
            *pending_caption_ += ' ';
            *pending_caption_ += trim(line);
            return out;
        }
        re2::StringPiece k, v;
        if (RE2::PartialMatch(piece, *p[2], &k, &v)) {
            if (pending_caption_) plan_.caption = std::move(*std::exchange(pending_caption_, {}));
            const std::string_view keyv(k.data(), k.size());
            const std::string val = trim(std::string_view(v.data(), v.size()));
            if (keyv == "bpm") {
                if (auto n = ap::finite(val)) plan_.bpm = *n;
            } else if (keyv == "caption") {
                pending_caption_ = val;
            } else if (keyv == "duration") {
                if (auto n = ap::finite(val)) plan_.duration_sec = *n;
            } else if (keyv == "keyscale") {
                if (!val.empty()) plan_.keyscale = val;
            } else if (keyv == "timesignature") {
                if (!val.empty()) plan_.time_signature = val;
            }
            return out;
        }
        if (pending_caption_) plan_.caption = std::move(*std::exchange(pending_caption_, {}));
        in_plan_block_ = false;
        if (plan_.any()) out.emplace_back(plan_);
    }

    re2::StringPiece g1, g2, g3;
    if (RE2::PartialMatch(piece, *p[0])) {
        diffuse_seen_ = false;
        out.emplace_back(GenPhase::Plan);
    } else if (RE2::PartialMatch(piece, *p[1])) {
        in_plan_block_ = true;
    } else if (line.size() >= 22 && line.starts_with("[LM-Phase2] max_tokens")) {
        out.emplace_back(GenPhase::Codes);
    } else if (RE2::PartialMatch(piece, *p[3], &g1) || RE2::PartialMatch(piece, *p[4], &g1)) {
        if (auto n = ap::number(std::string_view(g1.data(), g1.size()), 64))
            out.emplace_back(Codes{*n});
    } else if (RE2::PartialMatch(piece, *p[5], &g1)) {
        if (auto n = ap::finite(std::string_view(g1.data(), g1.size())))
            out.emplace_back(Metric{MetricName::Lm, *n});
    } else if (RE2::PartialMatch(piece, *p[6])) {
        diffuse_seen_ = false;
        out.emplace_back(GenPhase::Load);
    } else if (RE2::PartialMatch(piece, *p[7], &g1, &g2, &g3)) {
        auto step = ap::number(std::string_view(g1.data(), g1.size()), 32);
        auto total = ap::number(std::string_view(g2.data(), g2.size()), 32);
        auto t = ap::finite(std::string_view(g3.data(), g3.size()));
        if (step && total && t) {
            if (!diffuse_seen_) {
                diffuse_seen_ = true;
                out.emplace_back(GenPhase::Diffuse);
            }
            out.emplace_back(
                Step{*t, static_cast<std::uint32_t>(*step), static_cast<std::uint32_t>(*total)});
        }
    } else if (RE2::PartialMatch(piece, *p[8], &g1)) {
        if (auto n = ap::finite(std::string_view(g1.data(), g1.size()))) {
            out.emplace_back(Metric{MetricName::Diffuse, *n});
            out.emplace_back(GenPhase::Decode);
        }
    } else if (RE2::PartialMatch(piece, *p[9], &g1)) {
        if (auto n = ap::number(std::string_view(g1.data(), g1.size()), 64))
            out.emplace_back(LatentFrames{*n});
    } else if (RE2::PartialMatch(piece, *p[10], &g1)) {
        if (auto n = ap::finite(std::string_view(g1.data(), g1.size()))) {
            out.emplace_back(Metric{MetricName::Decode, *n});
            out.emplace_back(GenPhase::Finish);
        }
    }
    return out;
}

} // namespace quarn_engine_ace::ace_log

namespace quarn_engine_ace::progress {

quarn_json::Value GenPlan::to_json() const {
    quarn_json::Object o;
    if (caption) o["caption"] = *caption;
    if (bpm) o["bpm"] = quarn_json::json_number(*bpm);
    if (keyscale) o["keyscale"] = *keyscale;
    if (time_signature) o["timeSignature"] = *time_signature;
    if (duration_sec) o["durationSec"] = quarn_json::json_number(*duration_sec);
    return o;
}

} // namespace quarn_engine_ace::progress

namespace quarn_engine_ace::progress_tracker {

using namespace progress;

void GenerationProgressDigest::apply(const GenerationProgress& item) {
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, GenPhase>)
                phase = v;
            else if constexpr (std::is_same_v<T, GenPlan>)
                plan = v;
            else if constexpr (std::is_same_v<T, Codes>)
                codes = v.count;
            else if constexpr (std::is_same_v<T, Step>)
                step = StepState{v.step, v.total, v.t};
            else if constexpr (std::is_same_v<T, LatentFrames>)
                latent_frames = v.count;
            else
                metrics[v.name] = v.ms;
        },
        item);
}

bool GenerationProgressDigest::is_empty() const {
    return !phase && !plan && !codes && !step && !latent_frames && metrics.empty();
}

quarn_json::Value GenerationProgressDigest::to_json() const {
    quarn_json::Object o;
    if (phase) o["phase"] = quarn_json::tag_of(*phase);
    if (plan) o["plan"] = plan->to_json();
    if (codes) o["codes"] = *codes;
    if (step) {
        quarn_json::Object s;
        s["step"] = step->step;
        s["total"] = step->total;
        s["t"] = quarn_json::json_number(step->t);
        o["step"] = std::move(s);
    }
    if (latent_frames) o["latentFrames"] = *latent_frames;
    if (!metrics.empty()) {
        quarn_json::Object m;
        for (const auto& [name, ms] : metrics)
            m[quarn_json::tag_of(name)] = quarn_json::json_number(ms);
        o["metrics"] = std::move(m);
    }
    return o;
}

void ProgressTracker::decorate(quarn_contract::engine::JobState& state) const {
    if (digest.is_empty()) return;
    state.extra["generationProgress"] = digest.to_json();
}

} // namespace quarn_engine_ace::progress_tracker
