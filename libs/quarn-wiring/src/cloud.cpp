#include "quarn_core/wiring/cloud.hpp"

namespace quarn_core::wiring::cloud {

namespace {

class LlmGpuHold final : public quarn_cloud::local_gpu::GpuHold {
public:
    explicit LlmGpuHold(quarn_sidecar::coordinator::llm::LlmHold hold) : hold_(std::move(hold)) {}

private:
    quarn_sidecar::coordinator::llm::LlmHold hold_;
};

} // namespace

std::expected<std::unique_ptr<quarn_cloud::local_gpu::GpuHold>, std::string>
CoordinatorGpu::acquire(std::string label) {
    auto hold = coordinator_.begin_llm(std::move(label));
    if (!hold) return std::unexpected(hold.error().display());
    return std::make_unique<LlmGpuHold>(std::move(*hold));
}

} // namespace quarn_core::wiring::cloud
