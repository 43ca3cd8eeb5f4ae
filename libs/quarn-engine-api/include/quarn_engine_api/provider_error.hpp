#pragma once
// The error value of the engine provider interface.
#include <optional>
#include <string>

namespace quarn_engine_api::provider {

struct EngineProviderError {
    std::string message;             // shown to the user as it is
    std::optional<std::string> code; // set by some drivers; never shown

    bool operator==(const EngineProviderError&) const = default;

    static EngineProviderError msg(std::string message) { return {std::move(message), {}}; }

    // The message alone.
    const std::string& display() const { return message; }
};

} // namespace quarn_engine_api::provider
