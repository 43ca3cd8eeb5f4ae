#pragma once
// What the sample pack tests share, from the plan's up to the whole pack through the gesture: the
// renderer's request of a small pack and the compact JSON text of a reply.
#include "quarn_contract/sample_pack.hpp"
#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quarn_media_test {

inline std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

// Key D at 120 bpm named "Dusty Keys": the stem "Dmaj_120_Dusty-Keys".
inline quarn_contract::sample_pack::SamplePackRequest
request(std::uint32_t count = 4, std::optional<std::uint32_t> seed = 100) {
    quarn_contract::sample_pack::SamplePackRequest r;
    r.prompt = " lo-fi keys ";
    r.key = " D ";
    r.bpm = 120;
    r.bars = 1;
    r.count = count;
    r.name = "Dusty Keys";
    r.preset = "lofi";
    r.seed = seed;
    return r;
}

} // namespace quarn_media_test
