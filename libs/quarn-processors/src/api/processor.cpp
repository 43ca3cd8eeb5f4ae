#include "quarn_processor_api/processor.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

namespace quarn_processor_api::processor {

namespace {

using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_json::Object;
using quarn_json::Value;

constexpr std::array<std::string_view, 2> kBpmPointKeys{"bpm", "confidence"};
constexpr std::array<std::string_view, 3> kKeyPointKeys{"pitchClass", "mode", "confidence"};
constexpr std::array<std::string_view, 4> kBpmKeys{"schemaVersion", "bpm", "confidence",
                                                   "alternatives"};
constexpr std::array<std::string_view, 5> kKeyKeys{"schemaVersion", "pitchClass", "mode",
                                                   "confidence", "alternatives"};
constexpr std::array<std::string_view, 2> kItemKeys{"capability", "value"};

const Value* member(const Object& object, std::string_view key) {
    return object.if_contains(key);
}

std::optional<double> number(const Value* v) {
    if (!v) return std::nullopt;
    return quarn_json::number_as_double(*v);
}

bool is_one(const Value* v) {
    const auto x = number(v);
    return x && *x == 1.0;
}

void check_bpm(const Object& object, const std::string& path, json::ErrorList& errors) {
    const auto bpm = number(member(object, "bpm"));
    if (!bpm || !std::isfinite(*bpm) || !(*bpm >= 1.0 && *bpm <= 1000.0))
        errors.push_back(path + ".bpm: expected a finite value from 1 through 1000");
}

void check_confidence(const Object& object, const std::string& path, json::ErrorList& errors) {
    const Value* c = member(object, "confidence");
    if (c && c->is_null()) return;
    const auto x = number(c);
    // -0 compares equal to 0, so it passes as 0.
    if (!x || !std::isfinite(*x) || !(*x >= 0.0 && *x <= 1.0))
        errors.push_back(path + ".confidence: expected null or a finite value from 0 through 1");
}

void check_pitch_class(const Object& object, const std::string& path, json::ErrorList& errors) {
    const Value* p = member(object, "pitchClass");
    if (!p || !p->is_string() ||
        !quarn_json::from_tag<CanonicalKeyPitchClass>(std::string_view(p->get_string())))
        errors.push_back(path + ".pitchClass: expected a canonical sharp pitch class");
}

void check_mode(const Object& object, const std::string& path, json::ErrorList& errors) {
    const Value* m = member(object, "mode");
    const bool ok =
        m && m->is_string() && (m->get_string() == "major" || m->get_string() == "minor");
    if (!ok) errors.push_back(path + ".mode: expected major or minor");
}

std::string scalar_key_of(const Object& object, std::string_view key) {
    return quarn_contract::jsstr::scalar_key(member(object, key));
}

template <class T>
std::expected<T, ParseErrors> typed_read(const Value& value, const std::string& path) {
    auto read = quarn_json::from_value<T>(value);
    if (!read) return std::unexpected(ParseErrors::one(path + ": " + read.error().message));
    return std::move(*read);
}

} // namespace

std::expected<std::string, std::string>
write_batch_request(const ProcessorBatchRequestV1& request) {
    std::string out = "{\"protocolVersion\":1,\"jobId\":";
    quarn_json::append_string(out, request.job_id);
    out += ",\"input\":{\"trackId\":";
    quarn_json::append_string(out, request.track_id);
    out += ",\"audioPath\":";
    quarn_json::append_string(out, request.audio_path);
    out += ",\"sourceSha256\":";
    quarn_json::append_string(out, request.source_sha256);
    out += "},\"capabilities\":[";
    for (std::size_t i = 0; i < request.capabilities.size(); ++i) {
        if (i) out += ',';
        quarn_json::append_string(out, quarn_json::tag_of(request.capabilities[i]));
    }
    out += ']';
    if (request.config) {
        out += ",\"config\":";
        out +=
            quarn_json::to_string(Value(quarn_processors::config::config_object(*request.config)));
    }
    out += '}';
    return out;
}

ProcessorJobStateV1 ProcessorJobStateV1::queued(std::string id, double progress) {
    return {ProcessorJobStatus::Queued, std::move(id), progress, {}, std::nullopt};
}
ProcessorJobStateV1 ProcessorJobStateV1::running(std::string id, double progress) {
    return {ProcessorJobStatus::Running, std::move(id), progress, {}, std::nullopt};
}
ProcessorJobStateV1 ProcessorJobStateV1::cancelled(std::string id, double progress) {
    return {ProcessorJobStatus::Cancelled, std::move(id), progress, {}, std::nullopt};
}
ProcessorJobStateV1 ProcessorJobStateV1::done(std::string id,
                                              std::vector<ProcessorResultValue> results) {
    return {ProcessorJobStatus::Done, std::move(id), 1.0, std::move(results), std::nullopt};
}
ProcessorJobStateV1 ProcessorJobStateV1::failed(std::string id, double progress,
                                                ProcessorErrorV1 error) {
    return {ProcessorJobStatus::Error, std::move(id), progress, {}, std::move(error)};
}

std::string bpm_identity(const Object& object) {
    return scalar_key_of(object, "bpm");
}

std::string key_identity(const Object& object) {
    return scalar_key_of(object, "pitchClass") + ":" + scalar_key_of(object, "mode");
}

void validate_bpm_point(const Value* value, const std::string& path, json::ErrorList& errors) {
    if (!value || !value->is_object()) {
        errors.push_back(path + ": expected an object");
        return;
    }
    const auto& object = value->get_object();
    json::exact_keys(object, kBpmPointKeys, path, errors);
    check_bpm(object, path, errors);
    check_confidence(object, path, errors);
}

void validate_key_point(const Value* value, const std::string& path, json::ErrorList& errors) {
    if (!value || !value->is_object()) {
        errors.push_back(path + ": expected an object");
        return;
    }
    const auto& object = value->get_object();
    json::exact_keys(object, kKeyPointKeys, path, errors);
    check_pitch_class(object, path, errors);
    check_mode(object, path, errors);
    check_confidence(object, path, errors);
}

void validate_alternatives(const Value* value, const std::string& path, PointCheck validate_point,
                           Identity identity, const std::string& primary_identity,
                           json::ErrorList& errors) {
    if (!value || !value->is_array() || value->get_array().size() > kMaxAlternatives) {
        errors.push_back(path + ": expected an array of at most " +
                         std::to_string(kMaxAlternatives) + " alternatives");
        return;
    }
    std::unordered_set<std::string> seen{primary_identity};
    const auto& items = value->get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string item_path = path + "[" + std::to_string(i) + "]";
        validate_point(&items[i], item_path, errors);
        if (!items[i].is_object()) continue;
        if (!seen.insert(identity(items[i].get_object())).second)
            errors.push_back(item_path + ": duplicate primary or alternative result");
    }
}

std::expected<BpmDetectionValueV1, ParseErrors>
parse_bpm_detection_value_v1_at(const Value& value, const std::string& path) {
    if (!value.is_object()) return std::unexpected(ParseErrors::one(path + ": expected an object"));
    const auto& object = value.get_object();
    json::ErrorList errors;
    json::exact_keys(object, kBpmKeys, path, errors);
    if (!is_one(member(object, "schemaVersion")))
        errors.push_back(path + ".schemaVersion: expected 1");
    check_bpm(object, path, errors);
    check_confidence(object, path, errors);
    validate_alternatives(member(object, "alternatives"), path + ".alternatives",
                          &validate_bpm_point, &bpm_identity, bpm_identity(object), errors);
    if (!errors.empty()) return std::unexpected(ParseErrors::of(std::move(errors)));
    return typed_read<BpmDetectionValueV1>(value, path);
}

std::expected<KeyDetectionValueV1, ParseErrors>
parse_key_detection_value_v1_at(const Value& value, const std::string& path) {
    if (!value.is_object()) return std::unexpected(ParseErrors::one(path + ": expected an object"));
    const auto& object = value.get_object();
    json::ErrorList errors;
    json::exact_keys(object, kKeyKeys, path, errors);
    if (!is_one(member(object, "schemaVersion")))
        errors.push_back(path + ".schemaVersion: expected 1");
    check_pitch_class(object, path, errors);
    check_mode(object, path, errors);
    check_confidence(object, path, errors);
    validate_alternatives(member(object, "alternatives"), path + ".alternatives",
                          &validate_key_point, &key_identity, key_identity(object), errors);
    if (!errors.empty()) return std::unexpected(ParseErrors::of(std::move(errors)));
    return typed_read<KeyDetectionValueV1>(value, path);
}

std::expected<std::vector<ProcessorResultValue>, ParseErrors>
parse_processor_analysis_results_v1_at(const Value& value, const std::string& path) {
    if (!value.is_array() || value.get_array().empty() || value.get_array().size() > kMaxResults)
        return std::unexpected(ParseErrors::one(path + ": expected 1 through " +
                                                std::to_string(kMaxResults) + " analysis results"));
    json::ErrorList errors;
    std::vector<ProcessorResultValue> results;
    std::unordered_set<int> capabilities;
    const auto& items = value.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string p = path + "[" + std::to_string(i) + "]";
        if (!items[i].is_object()) {
            errors.push_back(p + ": expected an object");
            continue;
        }
        const auto& object = items[i].get_object();
        json::exact_keys(object, kItemKeys, p, errors);
        const Value* tag = member(object, "capability");
        const auto capability =
            tag && tag->is_string()
                ? quarn_contract::sdk_types::from_wire<ProcessorAnalysisCapability>(
                      std::string_view(tag->get_string()))
                : std::nullopt;
        if (!capability) {
            errors.push_back(p + ".capability: unsupported analysis capability");
            continue;
        }
        if (!capabilities.insert(static_cast<int>(*capability)).second)
            errors.push_back(p + ".capability: duplicate analysis capability");
        const Value* raw = member(object, "value");
        const Value item_value = raw ? *raw : Value(nullptr);
        const std::string value_path = p + ".value";
        if (*capability == ProcessorAnalysisCapability::BpmDetect) {
            auto read = parse_bpm_detection_value_v1_at(item_value, value_path);
            if (!read) {
                for (const auto& m : read.error().messages())
                    errors.push_back(m);
            } else {
                results.push_back(ProcessorResultValue{std::move(*read)});
            }
        } else {
            auto read = parse_key_detection_value_v1_at(item_value, value_path);
            if (!read) {
                for (const auto& m : read.error().messages())
                    errors.push_back(m);
            } else {
                results.push_back(ProcessorResultValue{std::move(*read)});
            }
        }
    }
    if (!errors.empty()) return std::unexpected(ParseErrors::of(std::move(errors)));
    return results;
}

std::expected<std::vector<ProcessorResultValue>, ParseErrors>
parse_processor_analysis_results_v1(const Value& value) {
    return parse_processor_analysis_results_v1_at(value, "results");
}

} // namespace quarn_processor_api::processor
