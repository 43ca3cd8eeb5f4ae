#include "quarn_core/host/machine.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_hardware/perf.hpp"

#include <algorithm>
#include <limits>

namespace quarn_core::host::machine {

namespace gf = quarn_sidecar::gpu_fallback;

gf::FileComputeStore& LazyComputeStore::store() {
    std::call_once(once_, [this] {
        store_ = std::make_unique<gf::FileComputeStore>(
            path_, gf::machine_key(platform_, quarn_hardware::host::cpu_model(),
                                   quarn_hardware::host::total_memory_bytes()));
        made_ = true;
    });
    return *store_;
}

bool LazyComputeStore::made() const {
    return made_.load();
}

std::optional<gf::ComputeRecord> LazyComputeStore::get(std::string_view id,
                                                       std::string_view version) {
    return store().get(id, version);
}

std::expected<void, std::error_code>
LazyComputeStore::set(std::string_view id, std::string_view version,
                      const std::optional<gf::ComputeRecord>& record) {
    return store().set(id, version, record);
}

std::uint32_t perf_thread_cap(const std::filesystem::path& settings, std::uint64_t cores) {
    // One reader of the settings file for the channels, the host and the training host.
    const quarn_hardware::perf::PerfStore store(
        settings, static_cast<std::size_t>(
                      std::min<std::uint64_t>(cores, std::numeric_limits<std::size_t>::max())));
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(store.thread_cap(), std::numeric_limits<std::uint32_t>::max()));
}

} // namespace quarn_core::host::machine
