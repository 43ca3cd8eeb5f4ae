#pragma once
// A job's per-capability settings and their digest, which jobs, results and benchmark results
// carry so that a result is only reused for the settings it was computed with; and the clock of
// every time stamp the processors keep.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quarn_processors::config {

using quarn_contract::sdk_types::ProcessorAnalysisCapability;

// Settings per capability, ordered "bpm-detect" before "key-detect"; each settings object keeps
// its members in their order.
using ProcessorConfig = std::map<ProcessorAnalysisCapability, quarn_json::Object>;

// The configuration as a JSON object keyed by wire name, in capability order.
quarn_json::Object config_object(const ProcessorConfig& config);

// Compact JSON with every object's members sorted by their UTF-16 code units (the renderer's
// default string order) and numbers printed as the renderer prints them (2.0 is 2, -0 is 0).
std::string canonical_json(const quarn_json::Value& value);

// The text as a JSON string literal, quotation marks included.
std::string string(std::string_view text);

// SHA-256 of the canonical text of the configuration, 64 lower-case hex characters. The empty
// configuration hashes "{}".
std::string processor_config_hash(const ProcessorConfig& config);

} // namespace quarn_processors::config

namespace quarn_processors {

// Whole milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t date_now();

} // namespace quarn_processors
