#include "quarn_processors/store_doc.hpp"

#include "quarn_json/reader.hpp"

#include <algorithm>
#include <array>

namespace quarn_processors::store_doc {

namespace {

using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

// The top-level members this version writes, in the order a new document lists them.
constexpr std::array<std::string_view, 5> kWritten{"version", "settings", "jobs", "results",
                                                   "benchmarks"};

// Sets `key` keeping its place, or appends it.
void set_member(Object& object, std::string_view key, Value value) {
    if (auto* existing = object.if_contains(key))
        *existing = std::move(value);
    else
        object.emplace(key, std::move(value));
}

bool is_capability(std::string_view text) {
    return quarn_contract::sdk_types::from_wire<ProcessorAnalysisCapability>(text).has_value();
}

// The check of "settings" on reading: only its "defaults" and "acknowledgements" are looked at.
bool settings_readable(const Value& settings) {
    if (!settings.is_object()) return false;
    const auto& object = settings.get_object();
    if (const auto* defaults = object.if_contains("defaults"); defaults && !defaults->is_null()) {
        if (!defaults->is_object()) return false;
        for (const auto& m : defaults->get_object())
            if (!is_capability(std::string_view(m.key())) || !m.value().is_string()) return false;
    }
    if (const auto* acks = object.if_contains("acknowledgements"); acks && !acks->is_null()) {
        if (!acks->is_object()) return false;
        for (const auto& m : acks->get_object())
            if (!quarn_json::from_value<ProcessorAcknowledgement>(m.value())) return false;
    }
    return true;
}

template <class T> std::optional<std::vector<Kept<T>>> records(const Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<Kept<T>> out;
    out.reserve(value.get_array().size());
    for (const auto& item : value.get_array()) {
        if (!item.is_object()) return std::nullopt;
        auto typed = quarn_json::from_value<T>(item);
        if (!typed) return std::nullopt;
        out.push_back(Kept<T>{std::move(*typed), item.get_object()});
    }
    return out;
}

} // namespace

Object object_at(const Value* value, std::string_view name) {
    if (!value || !value->is_object()) return {};
    const auto* member = value->get_object().if_contains(name);
    if (!member || !member->is_object()) return {};
    return member->get_object();
}

Document empty() {
    Document d;
    for (std::string_view key : kWritten)
        d.top.emplace(key, nullptr);
    return d;
}

std::optional<Document> parse(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Document d;
    d.top = std::move(parsed->get_object());

    const auto* version = d.top.if_contains("version");
    const auto v = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!v || (*v != 1.0 && *v != 2.0)) return std::nullopt;

    const auto* jobs = d.top.if_contains("jobs");
    if (!jobs || !jobs->is_array()) return std::nullopt;
    for (const auto& item : jobs->get_array()) {
        if (!item.is_object()) return std::nullopt;
        auto job = quarn_storage::ordered::Ordered<ProcessorJob>::load(item.get_object());
        if (!job) return std::nullopt;
        d.jobs.push_back(std::move(*job));
    }

    const auto* results = d.top.if_contains("results");
    if (!results) return std::nullopt;
    auto kept_results = records<ProcessorResultRecord>(*results);
    if (!kept_results) return std::nullopt;
    d.results = std::move(*kept_results);

    const auto* settings = d.top.if_contains("settings");
    if (settings && !settings->is_null() && !settings_readable(*settings)) return std::nullopt;
    d.defaults = object_at(settings, "defaults");

    if (const auto* runs = d.top.if_contains("benchmarks"); runs && runs->is_array()) {
        auto kept_runs = records<ProcessorBenchmarkRun>(*runs);
        if (!kept_runs) return std::nullopt;
        d.benchmarks = std::move(*kept_runs);
    }

    d.acknowledgements = object_at(settings, "acknowledgements");
    for (std::string_view key : kWritten)
        set_member(d.top, key, nullptr);
    return d;
}

quarn_json::Result<void> Document::merge_jobs() {
    for (auto& job : jobs) {
        auto written = job.to_map();
        if (!written) return std::unexpected(written.error());
    }
    return {};
}

std::string Document::text() const {
    Object settings;
    settings.emplace("defaults", defaults);
    settings.emplace("providers", quarn_json::Array{});
    settings.emplace("acknowledgements", acknowledgements);

    quarn_json::Array job_objects;
    job_objects.reserve(jobs.size());
    for (const auto& job : jobs)
        job_objects.emplace_back(job.map);
    quarn_json::Array result_objects;
    result_objects.reserve(results.size());
    for (const auto& r : results)
        result_objects.emplace_back(r.map);
    quarn_json::Array run_objects;
    run_objects.reserve(benchmarks.size());
    for (const auto& r : benchmarks)
        run_objects.emplace_back(r.map);

    // The members this version writes take their places in the file's order; the others are
    // copied as they were read.
    Object out;
    for (const auto& member : top) {
        const bool written = std::find(kWritten.begin(), kWritten.end(),
                                       std::string_view(member.key())) != kWritten.end();
        out.emplace(member.key(), written ? Value(nullptr) : member.value());
    }
    set_member(out, "version", Value(std::uint64_t{2}));
    set_member(out, "settings", std::move(settings));
    set_member(out, "jobs", std::move(job_objects));
    set_member(out, "results", std::move(result_objects));
    set_member(out, "benchmarks", std::move(run_objects));
    return quarn_storage::ordered::stringify(Value(std::move(out)), 1);
}

quarn_json::Result<std::string> Document::write_text() {
    if (auto merged = merge_jobs(); !merged) return std::unexpected(merged.error());
    return text();
}

ProcessorSettings Document::settings() const {
    ProcessorSettings s;
    for (const auto& m : defaults) {
        const auto capability = quarn_contract::sdk_types::from_wire<ProcessorAnalysisCapability>(
            std::string_view(m.key()));
        if (!capability || !m.value().is_string()) {
            s.defaults.clear();
            break;
        }
        s.defaults[*capability] = std::string(m.value().get_string());
    }
    for (const auto& m : acknowledgements) {
        auto ack = quarn_json::from_value<ProcessorAcknowledgement>(m.value());
        if (ack) s.acknowledgements[std::string(m.key())] = std::move(*ack);
    }
    return s;
}

} // namespace quarn_processors::store_doc
