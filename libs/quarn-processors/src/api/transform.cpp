#include "quarn_processor_api/transform.hpp"

#include "quarn_processor_api/json.hpp"

#include <cmath>
#include <set>

namespace quarn_processor_api::transform {

namespace {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

const Value* member(const Object& object, std::string_view key) {
    return object.if_contains(key);
}

bool is_version_2(const Value* value) {
    if (!value) return false;
    const auto x = quarn_json::number_as_double(*value);
    return x && *x == 2.0;
}

bool is_job_id(const Value* value, std::string_view job_id) {
    return value && value->is_string() && std::string_view(value->get_string()) == job_id;
}

// "stem." + the bare name is a role's wire name.
bool is_bare_role(const Value& value) {
    if (!value.is_string()) return false;
    const std::string wire = "stem." + std::string(value.get_string());
    return quarn_contract::sdk_types::from_wire<StemRole>(wire).has_value();
}

} // namespace

bool is_transform_job_id_str(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_stem_file_name(std::string_view text) {
    if (text.size() < 5 || text.size() > 36 || !text.ends_with(".wav")) return false;
    const std::string_view stem = text.substr(0, text.size() - 4);
    if (!(stem[0] >= 'a' && stem[0] <= 'z')) return false;
    for (const char c : stem) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

quarn_json::Value stem_split_request_value(const StemSplitRequestV2& request) {
    Object out;
    out["protocolVersion"] = 2;
    out["jobId"] = request.job_id;
    out["transform"] = "stem-split";
    Object input;
    input["audioPath"] = request.input.audio_path;
    input["sourceSha256"] = request.input.source_sha256;
    out["input"] = std::move(input);
    out["stagingDir"] = request.staging_dir;
    if (request.config) {
        Object config;
        if (request.config->backend)
            config["backend"] = quarn_json::tag_of(*request.config->backend);
        out["config"] = std::move(config);
    }
    return out;
}

std::expected<StemHealthV2, ParseErrors> parse_stem_health_v2(const quarn_json::Value& value) {
    const auto* object = value.if_object();
    const auto* ok = object ? member(*object, "ok") : nullptr;
    if (!object || !ok || !ok->is_bool() || !ok->get_bool() ||
        !is_version_2(member(*object, "protocolVersion")))
        return std::unexpected(ParseErrors::one("health: not a v2 transform processor"));
    const auto malformed = [] {
        return std::unexpected(ParseErrors::one("health: malformed stem capabilities"));
    };
    StemHealthV2 health;
    auto model = json::short_text(member(*object, "model"), kMaxModelText);
    if (!model) return malformed();
    health.model = std::move(*model);
    const auto* stems = member(*object, "stems");
    if (!stems || !stems->is_array() || stems->get_array().empty() ||
        stems->get_array().size() > kMaxStems)
        return malformed();
    for (const auto& s : stems->get_array()) {
        if (!is_bare_role(s)) return malformed();
        health.stems.emplace_back(s.get_string());
    }
    const auto* backends = member(*object, "backends");
    if (!backends || !backends->is_array()) return malformed();
    for (const auto& b : backends->get_array()) {
        if (!b.is_string()) return malformed();
        const std::string_view word(b.get_string());
        if (word == "gpu")
            health.backends.push_back(StemBackend::Gpu);
        else if (word == "cpu")
            health.backends.push_back(StemBackend::Cpu);
        else
            return malformed();
    }
    return health;
}

std::expected<TransformAcceptedV2, ParseErrors>
parse_transform_accepted_v2(const quarn_json::Value& value, std::string_view job_id) {
    const auto malformed = [] {
        return std::unexpected(ParseErrors::one("accepted: malformed response"));
    };
    const auto* object = value.if_object();
    if (!object || !is_version_2(member(*object, "protocolVersion")) ||
        !is_job_id(member(*object, "jobId"), job_id))
        return malformed();
    const auto* accepted = member(*object, "accepted");
    if (!accepted || !accepted->is_bool()) return malformed();
    if (accepted->get_bool()) return TransformAcceptedV2{};
    auto message = json::short_text(member(*object, "error"), kMaxMessageText);
    if (!message) return malformed();
    return TransformAcceptedV2{std::move(*message)};
}

namespace {

// One element of a done job's "outputs"; nothing when it does not read (its errors are noted).
std::optional<StemOutputV2> read_stem_output(const Value& value, const std::string& prefix,
                                             std::vector<std::string>& errors) {
    const auto* element = value.if_object();
    if (!element) {
        errors.push_back(prefix + ": expected an object");
        return std::nullopt;
    }
    bool good = true;
    StemOutputV2 output;
    const auto* role = member(*element, "role");
    std::optional<StemRole> parsed;
    if (role && role->is_string())
        parsed =
            quarn_contract::sdk_types::from_wire<StemRole>(std::string_view(role->get_string()));
    if (parsed) {
        output.role = *parsed;
    } else {
        errors.push_back(prefix + ".role: unknown stem role");
        good = false;
    }
    const auto* path = member(*element, "path");
    if (path && path->is_string() && is_stem_file_name(std::string_view(path->get_string()))) {
        output.path = std::string(path->get_string());
    } else {
        errors.push_back(prefix + ".path: expected a bare lower-case .wav file name");
        good = false;
    }
    if (auto db = json::finite_in(member(*element, "peakDb"), -200.0, 60.0)) {
        output.peak_db = *db;
    } else {
        errors.push_back(prefix + ".peakDb: expected dB in -200..60");
        good = false;
    }
    if (auto db = json::finite_in(member(*element, "rmsDb"), -200.0, 60.0)) {
        output.rms_db = *db;
    } else {
        errors.push_back(prefix + ".rmsDb: expected dB in -200..60");
        good = false;
    }
    if (!good) return std::nullopt;
    return output;
}

// A done job's "outputs": one to kMaxStems stems, each role and each file once.
void read_stem_outputs(const Value* outputs, std::vector<std::string>& errors,
                       StemJobStateV2& state) {
    if (!outputs || !outputs->is_array() || outputs->get_array().empty() ||
        outputs->get_array().size() > kMaxStems) {
        errors.push_back("outputs: expected 1.." + std::to_string(kMaxStems) + " stems");
        return;
    }
    std::set<StemRole> roles;
    std::set<std::string> paths;
    const Array& list = outputs->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string prefix = "outputs[" + std::to_string(i) + "]";
        auto output = read_stem_output(list[i], prefix, errors);
        if (!output) continue;
        if (roles.contains(output->role) || paths.contains(output->path))
            errors.push_back(prefix + ": duplicate role or file");
        roles.insert(output->role);
        paths.insert(output->path);
        state.outputs.push_back(std::move(*output));
    }
}

// A done job's "metrics", each in its range.
void read_stem_metrics(const Value* metrics, std::vector<std::string>& errors,
                       StemJobStateV2& state) {
    if (!metrics || !metrics->is_object()) {
        errors.emplace_back("metrics: expected an object");
        return;
    }
    const Object& m = metrics->get_object();
    const struct {
        std::string_view key;
        double low;
        double high;
        double StemMetricsV2::*field;
    } ranges[] = {
        {"sampleRate", 8'000, 192'000, &StemMetricsV2::sample_rate},
        {"frames", 1, 691'200'000, &StemMetricsV2::frames},
        {"seconds", 0, 3600, &StemMetricsV2::seconds},
        {"residualDb", -200, 60, &StemMetricsV2::residual_db},
        {"computeMs", 0, 604'800'000, &StemMetricsV2::compute_ms},
    };
    for (const auto& r : ranges) {
        if (auto x = json::finite_in(member(m, r.key), r.low, r.high))
            state.metrics.*r.field = *x;
        else
            errors.push_back("metrics." + std::string(r.key) + ": out of range");
    }
}

} // namespace

std::expected<StemJobStateV2, ParseErrors> parse_stem_job_state_v2(const quarn_json::Value& value,
                                                                   std::string_view job_id) {
    const auto* object = value.if_object();
    if (!object) return std::unexpected(ParseErrors::one("state: expected an object"));
    std::vector<std::string> errors;
    StemJobStateV2 state;
    if (!is_version_2(member(*object, "protocolVersion")))
        errors.emplace_back("protocolVersion: expected 2");
    if (!is_job_id(member(*object, "jobId"), job_id))
        errors.emplace_back("jobId: does not match the request");
    // Negative zero passes as 0: the comparison treats both zeros alike.
    if (auto progress = json::finite_in(member(*object, "progress"), 0.0, 1.0))
        state.progress = *progress == 0.0 ? 0.0 : *progress;
    else
        errors.emplace_back("progress: expected 0..1");
    const auto optional_text = [&](std::string_view key, std::size_t limit,
                                   std::optional<std::string>& out) {
        const auto* v = member(*object, key);
        if (!v) return;
        if (auto text = json::short_text(v, limit))
            out = std::move(*text);
        else
            errors.push_back(std::string(key) + ": expected short text");
    };
    optional_text("stage", kMaxStageText, state.stage);
    optional_text("backend", kMaxBackendText, state.backend);
    optional_text("notice", kMaxNoticeText, state.notice);

    const auto* status = member(*object, "status");
    const std::string_view word =
        status && status->is_string() ? std::string_view(status->get_string()) : "";
    if (word == "queued") {
        state.phase = StemJobPhase::Queued;
    } else if (word == "running") {
        state.phase = StemJobPhase::Running;
    } else if (word == "cancelled") {
        state.phase = StemJobPhase::Cancelled;
    } else if (word == "error") {
        state.phase = StemJobPhase::Error;
        if (auto message = json::short_text(member(*object, "error"), kMaxMessageText))
            state.message = std::move(*message);
        else
            errors.emplace_back("error: expected a message");
    } else if (word == "done") {
        state.phase = StemJobPhase::Done;
        state.progress = 0;
        read_stem_outputs(member(*object, "outputs"), errors, state);
        read_stem_metrics(member(*object, "metrics"), errors, state);
    } else {
        errors.emplace_back("status: unknown");
        return std::unexpected(ParseErrors::of(std::move(errors)));
    }
    if (!errors.empty()) return std::unexpected(ParseErrors::of(std::move(errors)));
    return state;
}

} // namespace quarn_processor_api::transform
