#pragma once
// The library-sized JSON document that bench_json and profile_json write and read: `rows` track
// records as the library stores them, with escapes, non-ASCII text, integers, doubles and nulls.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <random>
#include <string>

namespace json_document {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

inline Value library_document(std::size_t rows) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Array tracks;
    tracks.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        Object t;
        t.emplace("id", "01jf" + std::to_string(1000000000000000000ull + i * 7919));
        t.emplace("title", "Track n\u00b0" + std::to_string(i) + " \u2014 \"night drive\"");
        t.emplace(
            "prompt",
            "dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked\nline two");
        t.emplace("tags", Array{"synthwave", "night", "\u00e9t\u00e9"});
        t.emplace("createdAt", 1734000000000 + static_cast<std::int64_t>(i) * 60000);
        t.emplace("durationSec", 90.0 + unit(rng) * 180.0);
        t.emplace("bpm", 60 + static_cast<int>(unit(rng) * 120));
        t.emplace("key", "A minor");
        t.emplace("favorite", i % 7 == 0);
        t.emplace("rating", Value(nullptr));
        t.emplace("seed", static_cast<std::uint64_t>(rng()));
        t.emplace("engine", Object{{"id", "vx.quarn.engine.acestep"}, {"version", "1.4.2"}});
        Object audio;
        audio.emplace("containerBytes", 40000000 + i);
        audio.emplace("sampleRateHz", 48000);
        audio.emplace("channels", 2);
        audio.emplace("bitsPerSample", 24);
        audio.emplace("frames", 8640000 + i);
        audio.emplace("durationSec", 180.0 + static_cast<double>(i) / 48000.0);
        t.emplace("audio", std::move(audio));
        t.emplace("loudnessLufs", -14.0 + unit(rng) * 4.0);
        t.emplace("lineage", Object{{"parentId", Value(nullptr)}, {"operation", "create"}});
        tracks.push_back(Value(std::move(t)));
    }
    Object doc;
    doc.emplace("version", 3);
    doc.emplace("tracks", std::move(tracks));
    return Value(std::move(doc));
}

} // namespace json_document
