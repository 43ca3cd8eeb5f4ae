#include "quarn_core/host/machine.hpp"

#include "quarn_hardware/host.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/read_file.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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
    const std::uint64_t n = std::max<std::uint64_t>(cores, 1);
    std::string profile = "balanced";
    std::uint64_t custom = 0;
    if (auto text = quarn_storage::read_whole_file(settings)) {
        auto doc = quarn_json::parse(*text);
        if (const auto* o = doc ? doc->if_object() : nullptr) {
            if (const auto* p = o->if_contains("profile"); p && p->is_string())
                profile = std::string(p->get_string());
            if (const auto* c = o->if_contains("customThreads"); c && c->is_number()) {
                const double d = c->to_number<double>();
                if (std::isfinite(d) && d >= 0 && d == std::floor(d))
                    custom = d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(d);
            }
        }
    }
    const std::uint64_t balanced = n > 2 ? n - 2 : 1;
    std::uint64_t threads = balanced;
    if (profile == "safe")
        threads = std::min(n / 3 >= 3 ? n / 3 : 2, balanced);
    else if (profile == "max")
        threads = n;
    else if (profile == "custom")
        threads = std::clamp<std::uint64_t>(custom, 1, n);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(threads, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace quarn_core::host::machine
