#pragma once
// The GPU hold of local text assistance over the Core's resource coordinator: a local request
// owns the GPU as the local model while it runs and gives it back when its hold goes.
#include "quarn_cloud/local_gpu.hpp"

#include "quarn_sidecar/coordinator.hpp"

#include <memory>
#include <string>

namespace quarn_core::wiring::cloud {

class CoordinatorGpu final : public quarn_cloud::local_gpu::LocalGpu {
public:
    explicit CoordinatorGpu(quarn_sidecar::coordinator::ResourceCoordinator coordinator)
        : coordinator_(std::move(coordinator)) {}

    // The coordinator's local-model hold, or its refusal sentence (a take or a split owns the
    // GPU, a training runs).
    std::expected<std::unique_ptr<quarn_cloud::local_gpu::GpuHold>, std::string>
    acquire(std::string label) override;

private:
    quarn_sidecar::coordinator::ResourceCoordinator coordinator_;
};

} // namespace quarn_core::wiring::cloud
