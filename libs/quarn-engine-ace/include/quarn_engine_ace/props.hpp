#pragma once
// The engine's self-description served at GET "/props": the strict reader of the answer and
// the document, and the engine profiles and runtime summary derived from it.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_info.hpp"
#include "quarn_sidecar/transport.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_ace::props {

using quarn_contract::engine::EngineSolver;
using quarn_contract::engine_info::EngineProfile;
using quarn_contract::engine_info::EngineRuntimeInfo;

inline constexpr std::uint64_t kPropsMaxBytes = 262'144;

struct EnginePreset {
    double inference_steps = 0;
    double guidance_scale = 0;
    double shift = 0;
    bool operator==(const EnginePreset&) const = default;
};

struct EngineProps {
    std::optional<EnginePreset> turbo;
    std::optional<EnginePreset> sft;
    std::string version;
    std::vector<std::string> lm_models;
    std::vector<std::string> dit_models;
    std::vector<std::string> adapters;
    std::string default_lm_model;
    std::string default_synth_model;
    std::string default_time_signature; // empty: Auto
    std::string default_adapter;        // empty: none
    double default_lm_temperature = 0;
    double default_adapter_scale = 0;
    bool default_use_cot_caption = false;
    EngineSolver default_solver = EngineSolver::Euler;
    bool operator==(const EngineProps&) const = default;
};

// The answer's envelope (status, content type, size, UTF-8, an optional byte-order mark, JSON)
// as the driver accepts it; the document is not looked into. Messages: "engine /props returned
// HTTP <status>", "engine /props did not return JSON", "engine /props response is too large",
// "engine /props response is not valid UTF-8", "engine /props response is not valid JSON".
std::expected<quarn_json::Value, std::string>
read_props_value(const quarn_sidecar::transport::TransportResponse& response);
// The envelope, then the document.
std::expected<EngineProps, std::string>
read_engine_props(const quarn_sidecar::transport::TransportResponse& response);
// Every problem is one message naming the JSON path of the value at fault.
std::expected<EngineProps, std::string> parse_engine_props(const quarn_json::Value& value);

// "turbo-validated", "turbo-expert", "xl-turbo-experiment", "sft-experiment" as the document
// supports them; none unless the default solver is "euler".
std::vector<EngineProfile> profiles_from_props(const EngineProps& props);
EngineRuntimeInfo runtime_from_props(const EngineProps& props);

// Whether the lower-cased name holds the token delimited by the name's ends or "-", ".", "_".
bool has_token(std::string_view name, std::string_view token);

} // namespace quarn_engine_ace::props
