#include "quarn_contract/random.hpp"
#include "quarn_pipeline_builtins/sample_pack.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

namespace quarn_pipeline_builtins::sample_pack::plan {

namespace {

using quarn_contract::unicode::trim_white_space;

} // namespace

SeedSource random_seeds() {
    return [] {
        std::array<unsigned char, sizeof(std::uint32_t)> bytes{};
        quarn_contract::random::fill(bytes);
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    };
}

std::expected<PackPlan, std::string> PackPlan::read(const quarn_json::Value& value) {
    auto request = quarn_json::from_value<quarn_contract::sample_pack::SamplePackRequest>(value);
    if (!request) return std::unexpected(request.error().display());
    return PackPlan(std::move(*request));
}

std::uint32_t PackPlan::bpm_milli() const noexcept {
    const std::uint64_t milli = static_cast<std::uint64_t>(request_.bpm) * 1000u;
    if (milli > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(milli);
}

std::expected<std::vector<std::uint32_t>, std::string>
PackPlan::preflight(const std::filesystem::path& output) const {
    return preflight(output, random_seeds());
}

std::expected<std::vector<std::uint32_t>, std::string>
PackPlan::preflight(const std::filesystem::path& output, const SeedSource& seeds) const {
    if (trim_white_space(request_.prompt).empty())
        return std::unexpected(std::string("a sample pack needs a prompt"));
    const std::uint32_t count = request_.count.value_or(kDefaultLoops);
    if (count < 1 || count > kMaxLoops)
        return std::unexpected(fmt::format("a sample pack takes 1 to {} loops", kMaxLoops));

    // The builder's own checks, so that a pack refused when it is built is refused here, before
    // any loop is made.
    auto stem = checked_stem(pack_request({}));
    if (!stem) return std::unexpected(stem.error().display());
    if (taken(output, *stem)) return std::unexpected(*stem + ": already exists");

    const std::uint32_t base = request_.seed ? *request_.seed : seeds();
    std::vector<std::uint32_t> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(base + i); // unsigned: wraps modulo 2^32
    return out;
}

quarn_json::Value PackPlan::loop_request(std::uint32_t seed) const {
    quarn_json::Object out;
    out["prompt"] =
        fmt::format("{}, in {}", trim_white_space(request_.prompt), trim_white_space(request_.key));
    out["durationSec"] = static_cast<double>(request_.bars) * kBeatsPerBar * 60.0 /
                         static_cast<double>(request_.bpm);
    out["preset"] = request_.preset;
    out["operation"] = kLoopOperation;
    out["seed"] = static_cast<std::uint64_t>(seed);
    quarn_json::Object advanced;
    advanced["bars"] = static_cast<std::uint64_t>(request_.bars);
    quarn_json::Object config;
    config["bpm"] = static_cast<std::uint64_t>(request_.bpm);
    config["advanced"] = std::move(advanced);
    out["config"] = std::move(config);
    return out;
}

SamplePackRequest PackPlan::pack_request(std::vector<std::filesystem::path> loops) const {
    SamplePackRequest out;
    out.loops = std::move(loops);
    out.key = request_.key;
    out.name = request_.name;
    out.bpm_milli = bpm_milli();
    out.bars = request_.bars;
    out.beats_per_bar = kBeatsPerBar;
    return out;
}

} // namespace quarn_pipeline_builtins::sample_pack::plan
