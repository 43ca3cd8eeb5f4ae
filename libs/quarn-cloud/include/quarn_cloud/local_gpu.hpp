#pragma once
// How a local text request borrows the graphics processor: a hold that gives it back when it is
// destroyed, or a refusal with a sentence for the user.
#include <expected>
#include <memory>
#include <string>

namespace quarn_cloud::local_gpu {

class GpuHold {
public:
    virtual ~GpuHold() = default;
};

class LocalGpu {
public:
    virtual ~LocalGpu() = default;
    // `label` is the local model's identifier.
    virtual std::expected<std::unique_ptr<GpuHold>, std::string> acquire(std::string label) = 0;
};

} // namespace quarn_cloud::local_gpu
