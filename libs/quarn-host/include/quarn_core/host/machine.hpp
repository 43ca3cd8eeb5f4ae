#pragma once
// The GPU fallback records of this machine, made on first use so that the processor and memory
// probe runs at most once and only when a fallback decision needs the records.
#include "quarn_sidecar/gpu_fallback.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quarn_core::host::machine {

class LazyComputeStore final : public quarn_sidecar::gpu_fallback::ComputeStore {
public:
    LazyComputeStore(std::filesystem::path path, quarn_sdk::platform::HostPlatform platform)
        : path_(std::move(path)), platform_(std::move(platform)) {}

    std::optional<quarn_sidecar::gpu_fallback::ComputeRecord>
    get(std::string_view id, std::string_view version) override;
    std::expected<void, std::error_code>
    set(std::string_view id, std::string_view version,
        const std::optional<quarn_sidecar::gpu_fallback::ComputeRecord>& record) override;

    // Whether the file store (and so the machine probe) has been made.
    bool made() const;

private:
    quarn_sidecar::gpu_fallback::FileComputeStore& store();

    std::filesystem::path path_;
    quarn_sdk::platform::HostPlatform platform_;
    mutable std::once_flag once_;
    std::atomic<bool> made_{false};
    std::unique_ptr<quarn_sidecar::gpu_fallback::FileComputeStore> store_;
};

// The sidecar thread count the performance settings in the file `settings` allow on `cores`
// logical processors (0 taken as 1), as `quarn_hardware::perf::PerfStore::thread_cap` gives it,
// limited to 4,294,967,295. Read afresh on every call, so a stored change reaches the next
// sidecar launch.
std::uint32_t perf_thread_cap(const std::filesystem::path& settings, std::uint64_t cores);

} // namespace quarn_core::host::machine
