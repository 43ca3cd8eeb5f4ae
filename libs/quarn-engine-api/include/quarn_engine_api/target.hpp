#pragma once
// Starting takes on the engine they were queued for: the engine registry's side of the provider
// interface.
#include "quarn_contract/generation_queue.hpp"
#include "quarn_engine_api/provider.hpp"

#include <optional>
#include <string>

namespace quarn_engine_api::target {

using provider::EngineProviderError;
using provider::GenerateRequest;
using provider::ProviderResult;
using provider::StartResult;
using quarn_contract::generation_queue::QueueTarget;

class EngineTargetProvider : public provider::EngineProvider {
public:
    // Starts a job on the engine the target names (the selected engine without a target), after
    // checking that it is still the engine the take was queued for. An error when the registry
    // itself refuses; otherwise the driver's start result.
    virtual ProviderResult<StartResult>
    start_generate_for(GenerateRequest request, std::optional<std::string> blueprint,
                       std::optional<QueueTarget> target) const = 0;

    // The engine a new take would run on now; none when no engine is installed.
    virtual ProviderResult<std::optional<QueueTarget>> current_target() const = 0;
};

} // namespace quarn_engine_api::target
