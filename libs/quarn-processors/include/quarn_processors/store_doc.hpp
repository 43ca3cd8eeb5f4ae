#pragma once
// The processor store document, "processor-jobs.json": jobs, results, benchmark runs, default
// providers and acknowledgements. Every record remembers the object it was read from, so members
// this version does not know, and the order of members, survive a rewrite.
#include "quarn_contract/processors.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_processors/config.hpp"
#include "quarn_storage/ordered.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::store {

using quarn_contract::processors::ProcessorJobView;

// A stored detection job: the job as the renderer sees it plus the audio digest it was made for
// and the settings it runs with. Its members are written in the job order: the view's up to
// "progress", then "sourceSha256", "config", "configHash", "createdAt", "updatedAt",
// "benchmarkId" and, last, "error".
struct ProcessorJob {
    ProcessorJobView view;
    std::string source_sha256;
    config::ProcessorConfig config;
    std::string config_hash;

    bool operator==(const ProcessorJob&) const = default;
    static constexpr std::string_view json_name = "ProcessorJob";
    template <class = void> static constexpr auto json_fields() {
        using J = ProcessorJob;
        using V = ProcessorJobView;
        using quarn_json::field;
        return quarn_json::Fields{field("id", &J::view, &V::id),
                                  field("trackId", &J::view, &V::track_id),
                                  field("capabilities", &J::view, &V::capabilities),
                                  field("pluginId", &J::view, &V::plugin_id),
                                  field("pluginVersion", &J::view, &V::plugin_version),
                                  field("status", &J::view, &V::status),
                                  field("attempts", &J::view, &V::attempts),
                                  field("progress", &J::view, &V::progress),
                                  field("sourceSha256", &J::source_sha256),
                                  field("config", &J::config),
                                  field("configHash", &J::config_hash),
                                  field("createdAt", &J::view, &V::created_at),
                                  field("updatedAt", &J::view, &V::updated_at),
                                  field("benchmarkId", &J::view, &V::benchmark_id),
                                  field("error", &J::view, &V::error)};
    }
};

} // namespace quarn_processors::store

namespace quarn_processors::store_doc {

using quarn_contract::processors::ProcessorBenchmarkRun;
using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorSettings;
using quarn_json::Object;
using quarn_json::Value;
using store::ProcessorJob;

inline constexpr std::string_view kNotAnObject = "store record is not an object";

// A record with the object written for it: the object it was read from, or its serialisation
// when it was made in memory.
template <class T> struct Kept {
    T value;
    Object map;

    static quarn_json::Result<Kept> make(T value) {
        Value fresh = quarn_json::Codec<T>::write(value);
        if (!fresh.is_object()) return quarn_json::fail(std::string(kNotAnObject));
        return Kept{std::move(value), std::move(fresh.get_object())};
    }
};

struct Document {
    // Every top-level member in file order; the members this version writes ("version",
    // "settings", "jobs", "results", "benchmarks") hold null placeholders.
    Object top;
    Object defaults;
    Object acknowledgements;
    std::vector<quarn_storage::ordered::Ordered<ProcessorJob>> jobs;
    std::vector<Kept<ProcessorResultRecord>> results;
    std::vector<Kept<ProcessorBenchmarkRun>> benchmarks;

    // Merges each job into its kept object: the step of a change that may fail, taken on the
    // store's copy before it is written.
    quarn_json::Result<void> merge_jobs();
    // The document as it is written, with one space per level, from the kept objects.
    std::string text() const;
    // merge_jobs, then text.
    quarn_json::Result<std::string> write_text();
    // Defaults (empty when any entry is not a capability and a text), no providers, and the
    // acknowledgements that read, by key.
    ProcessorSettings settings() const;
};

// A document with no records; a new file lists "version", "settings", "jobs", "results" and
// "benchmarks" in this order.
Document empty();

// The document, or nothing when the text is not a usable version 1 or 2 document.
std::optional<Document> parse(std::string_view text);

// A copy of value[name] when both are objects; an empty object otherwise.
Object object_at(const Value* value, std::string_view name);

} // namespace quarn_processors::store_doc
