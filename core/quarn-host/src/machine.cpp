#include "quarn_core/host/machine.hpp"

#include <fstream>
#include <string>

#include <unistd.h>

namespace quarn_core::host::machine {

namespace gf = quarn_sidecar::gpu_fallback;

namespace {

std::optional<std::string> cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos) return std::nullopt;
        return value.substr(first);
    }
    return std::nullopt;
}

std::uint64_t total_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

} // namespace

gf::FileComputeStore& LazyComputeStore::store() {
    std::call_once(once_, [this] {
        store_ = std::make_unique<gf::FileComputeStore>(
            path_, gf::machine_key(platform_, cpu_model(), total_memory()));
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

} // namespace quarn_core::host::machine
