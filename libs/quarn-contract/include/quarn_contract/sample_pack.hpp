#pragma once
// A sample pack of loops made through the generation queue ("media:sample-pack"): the strict
// request, one failed loop, and the result. The planner checks prompt, count and seed.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::sample_pack {

using quarn_json::field;

// Read only; keys it does not name are refused.
struct SamplePackRequest {
    std::string prompt;
    std::string key;
    std::uint32_t bpm = 0;
    std::uint32_t bars = 0;
    std::optional<std::uint32_t> count;
    std::string name;
    std::string preset;
    std::optional<std::uint32_t> seed;

    bool operator==(const SamplePackRequest&) const = default;
    static constexpr std::string_view json_name = "SamplePackRequest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using R = SamplePackRequest;
        return quarn_json::Fields{field("prompt", &R::prompt), field("key", &R::key),
                                  field("bpm", &R::bpm),       field("bars", &R::bars),
                                  field("count", &R::count),   field("name", &R::name),
                                  field("preset", &R::preset), field("seed", &R::seed)};
    }
};

// Written only.
struct SamplePackFailure {
    std::uint32_t index = 0;
    std::uint32_t seed = 0;
    std::string message;

    bool operator==(const SamplePackFailure&) const = default;
    static constexpr std::string_view json_name = "SamplePackFailure";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("index", &SamplePackFailure::index),
                                  field("seed", &SamplePackFailure::seed),
                                  field("message", &SamplePackFailure::message)};
    }
};

// Written only.
struct SamplePackResult {
    std::string folder;
    std::string zip;
    std::vector<std::string> files;
    std::vector<std::uint32_t> seeds;
    std::vector<SamplePackFailure> failures;
    std::optional<std::string> partial_note;

    bool operator==(const SamplePackResult&) const = default;
    static constexpr std::string_view json_name = "SamplePackResult";
    template <class = void> static constexpr auto json_fields() {
        using R = SamplePackResult;
        return quarn_json::Fields{
            field("folder", &R::folder),     field("zip", &R::zip),
            field("files", &R::files),       field("seeds", &R::seeds),
            field("failures", &R::failures), field("partialNote", &R::partial_note)};
    }
};

} // namespace quarn_contract::sample_pack

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::sample_pack::SamplePackRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sample_pack::SamplePackResult);
