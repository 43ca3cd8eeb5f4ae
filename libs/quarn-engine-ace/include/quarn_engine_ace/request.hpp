#pragma once
// A generation request on its way to the first-generation engine: the input rules it must meet,
// its resolution against the engine's properties into the canonical request, and the canonical
// rules a stored request must meet before it may run.
#include "quarn_contract/engine.hpp"
#include "quarn_engine_ace/props.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quarn_engine_ace::request {

using quarn_contract::engine::GenerateRequest;

// One number per call, expected to be a uint32.
using SeedSource = std::function<double()>;

std::optional<std::string> generation_request_error(const quarn_json::Value& request);
std::optional<std::string> canonical_request_error(const quarn_json::Value& request);
std::expected<GenerateRequest, std::string>
resolve_generation_request(const GenerateRequest& request, const props::EngineProps& props,
                           SeedSource& seeds);

// Failure: "generation request is invalid".
std::expected<quarn_json::Value, std::string> request_value(const GenerateRequest& request);
// True when absent; false for a present non-number; else finite, within bounds and integral when
// asked.
bool optional_number(const quarn_json::Value* value, bool integral, double min, double max);
std::optional<std::uint32_t> uint32(const quarn_json::Value& value);
std::expected<std::string, std::string>
choose_installed(const std::optional<std::string>& requested, const std::string& fallback,
                 std::span<const std::string> installed, std::string_view noun);
std::expected<std::string, std::string>
choose_time_signature(const std::optional<std::string>& requested, const std::string& fallback);
// A uniformly drawn 32-bit unsigned integer from a per-thread generator seeded by the system.
double system_uint32();

} // namespace quarn_engine_ace::request
