#include "quarn_contract/processors.hpp"

#include <array>
#include <bitset>
#include <utility>

namespace quarn_contract::processors {

std::optional<DetectedTrackFacts>
detected_track_facts(std::span<const ProcessorResultRecord> results,
                     const DefaultProviders& defaults) {
    if (defaults.empty() || results.empty()) return std::nullopt;
    const auto best_of =
        [&](ProcessorAnalysisCapability capability) -> const ProcessorResultRecord* {
        const auto it = defaults.find(capability);
        if (it == defaults.end() || it->second.empty()) return nullptr;
        const ProcessorResultRecord* best = nullptr;
        for (const auto& r : results) {
            if (r.result.capability() != capability || r.plugin_id != it->second) continue;
            if (!best || r.computed_at > best->computed_at) best = &r;
        }
        return best;
    };
    DetectedTrackFacts facts;
    if (const auto* r = best_of(ProcessorAnalysisCapability::BpmDetect))
        facts.bpm = std::get<BpmDetectionValueV1>(r->result.value).bpm.value();
    if (const auto* r = best_of(ProcessorAnalysisCapability::KeyDetect)) {
        const auto& key = std::get<KeyDetectionValueV1>(r->result.value);
        facts.key_pitch_class = key.pitch_class;
        facts.key_mode = key.mode;
    }
    if (!facts.bpm && !facts.key_pitch_class) return std::nullopt;
    return facts;
}

} // namespace quarn_contract::processors

namespace quarn_json {

namespace {

using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

Result<ProcessorResultValue> read_value_for(ProcessorAnalysisCapability capability, In& in) {
    if (capability == ProcessorAnalysisCapability::BpmDetect) {
        auto v = read<BpmDetectionValueV1>(in);
        if (!v) return std::unexpected(v.error());
        return ProcessorResultValue{std::move(*v)};
    }
    auto v = read<KeyDetectionValueV1>(in);
    if (!v) return std::unexpected(v.error());
    return ProcessorResultValue{std::move(*v)};
}

// The "capability" and "value" members met in one object, in order. A "value" that comes before
// its tag is kept as text and read when the tag is known.
class TaggedValueReader {
public:
    Result<void> capability(In& in) {
        if (capability_) return std::unexpected(duplicate_field(in, "capability"));
        auto c = read<ProcessorAnalysisCapability>(in);
        if (!c) return std::unexpected(c.error());
        capability_ = *c;
        return {};
    }

    Result<void> value(In& in) {
        if (seen_value_) return std::unexpected(duplicate_field(in, "value"));
        seen_value_ = true;
        if (capability_) {
            auto v = read_value_for(*capability_, in);
            if (!v) return std::unexpected(v.error());
            value_ = std::move(*v);
            return {};
        }
        auto raw = in.raw();
        if (!raw) return std::unexpected(raw.error());
        early_value_ = std::string(*raw);
        return {};
    }

    // `in` is the object's reader, which places the errors.
    Result<ProcessorResultValue> finish(In& in) {
        if (!capability_) return std::unexpected(missing_field(in, "capability"));
        if (!seen_value_) return std::unexpected(missing_field(in, "value"));
        if (early_value_) {
            TextIn kept(*early_value_);
            auto v = read_value_for(*capability_, kept);
            if (!v) return std::unexpected(in.error(std::move(v.error().message)));
            value_ = std::move(*v);
        }
        return std::move(*value_);
    }

private:
    std::optional<ProcessorAnalysisCapability> capability_;
    bool seen_value_ = false;
    std::optional<std::string> early_value_;
    std::optional<ProcessorResultValue> value_;
};

void append_tagged(Object& o, const ProcessorResultValue& v) {
    o.emplace("capability", Codec<ProcessorAnalysisCapability>::write(v.capability()));
    std::visit([&](const auto& value) { o.emplace("value", to_value(value)); }, v.value);
}

// Appends the members of a record's object to `o` (flattened records).
void append_members(Object& o, Value v) {
    for (auto& kv : v.get_object())
        o.emplace(kv.key(), std::move(kv.value()));
}

} // namespace

Result<ProcessorResultValue> Codec<ProcessorResultValue>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object)
        return std::unexpected(wrong_type(in, *k, "struct ProcessorResultValue"));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    TaggedValueReader tagged;
    while (true) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        Result<void> r;
        if (**key == "capability")
            r = tagged.capability(in);
        else if (**key == "value")
            r = tagged.value(in);
        else
            r = in.skip();
        if (!r) return std::unexpected(r.error());
    }
    return tagged.finish(in);
}

Value Codec<ProcessorResultValue>::write(const ProcessorResultValue& v) {
    Object o;
    append_tagged(o, v);
    return Value(std::move(o));
}

namespace {

using quarn_contract::processors::ProcessorResultRecord;

// The record's own keys, in declaration order.
constexpr std::array<std::string_view, 8> kRecordKeys{
    "trackId",      "pluginId",   "pluginVersion", "resultSchema",
    "sourceSha256", "configHash", "computedAt",    "computeMs"};

Result<void> read_record_key(std::size_t index, In& in, ProcessorResultRecord& r) {
    const auto into = [&](auto& member) -> Result<void> {
        auto v = read<std::remove_reference_t<decltype(member)>>(in);
        if (!v) return std::unexpected(v.error());
        member = std::move(*v);
        return {};
    };
    switch (index) {
    case 0:
        return into(r.track_id);
    case 1:
        return into(r.plugin_id);
    case 2:
        return into(r.plugin_version);
    case 3:
        return into(r.result_schema);
    case 4:
        return into(r.source_sha256);
    case 5:
        return into(r.config_hash);
    case 6:
        return into(r.computed_at);
    default:
        return into(r.compute_ms);
    }
}

} // namespace

Result<ProcessorResultRecord> Codec<ProcessorResultRecord>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object)
        return std::unexpected(wrong_type(in, *k, "struct ProcessorResultRecord"));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    ProcessorResultRecord out;
    std::bitset<kRecordKeys.size()> seen;
    std::vector<std::pair<bool, std::string>> set_aside; // (is "capability", value text)
    while (true) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::string_view name = **key;
        std::size_t index = 0;
        while (index < kRecordKeys.size() && kRecordKeys[index] != name)
            ++index;
        if (index < kRecordKeys.size()) {
            if (seen[index]) return std::unexpected(duplicate_field(in, name));
            seen[index] = true;
            if (auto r = read_record_key(index, in, out); !r) return std::unexpected(r.error());
        } else if (name == "capability" || name == "value") {
            const bool is_capability = name == "capability";
            auto raw = in.raw();
            if (!raw) return std::unexpected(raw.error());
            set_aside.emplace_back(is_capability, std::string(*raw));
        } else if (auto r = in.skip(); !r) {
            return std::unexpected(r.error());
        }
    }
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
        if (!seen[i]) return std::unexpected(missing_field(in, kRecordKeys[i]));
    }
    TaggedValueReader tagged;
    for (const auto& [is_capability, text] : set_aside) {
        TextIn member(text);
        auto r = is_capability ? tagged.capability(member) : tagged.value(member);
        if (!r) return std::unexpected(in.error(std::move(r.error().message)));
    }
    auto value = tagged.finish(in);
    if (!value) return std::unexpected(value.error());
    out.result = std::move(*value);
    return out;
}

Value Codec<ProcessorResultRecord>::write(const ProcessorResultRecord& r) {
    Object o;
    o.reserve(kRecordKeys.size() + 2);
    o.emplace("trackId", r.track_id);
    o.emplace("pluginId", r.plugin_id);
    o.emplace("pluginVersion", r.plugin_version);
    o.emplace("resultSchema", std::uint64_t{r.result_schema});
    o.emplace("sourceSha256", r.source_sha256);
    o.emplace("configHash", r.config_hash);
    o.emplace("computedAt", make_signed(r.computed_at));
    o.emplace("computeMs", to_value(r.compute_ms));
    append_tagged(o, r.result);
    return Value(std::move(o));
}

Value Codec<quarn_contract::processors::ProcessorProviderDetail>::write(
    const quarn_contract::processors::ProcessorProviderDetail& d) {
    Object o;
    append_members(o, to_value(d.view));
    o.emplace("codeLicense", d.code_license);
    o.emplace("author", d.author);
    if (d.author_url) o.emplace("authorUrl", *d.author_url);
    if (d.evaluation) o.emplace("evaluation", to_value(*d.evaluation));
    return Value(std::move(o));
}

Value Codec<quarn_contract::processors::ProcessorBenchmarkResult>::write(
    const quarn_contract::processors::ProcessorBenchmarkResult& r) {
    Object o;
    append_members(o, to_value(r.record));
    o.emplace("peakMemoryBytes",
              r.peak_memory_bytes ? Value(*r.peak_memory_bytes) : Value(nullptr));
    return Value(std::move(o));
}

Value Codec<quarn_contract::processors::ProcessorBenchmarkView>::write(
    const quarn_contract::processors::ProcessorBenchmarkView& v) {
    Object o;
    append_members(o, to_value(v.run));
    o.emplace("jobs", to_value(v.jobs));
    Array results;
    results.reserve(v.results.size());
    for (const auto& r : v.results)
        results.push_back(to_value(r));
    o.emplace("results", std::move(results));
    return Value(std::move(o));
}

} // namespace quarn_json
