#include "quarn_core/wiring/perf.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_hardware/host_facts.hpp"

namespace quarn_core::wiring::engine {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

} // namespace

LazyPerf::LazyPerf(std::filesystem::path data_dir, CoreCount cores)
    : data_dir_(std::move(data_dir)), cores_(std::move(cores)) {}

const quarn_hardware::perf::PerfStore& LazyPerf::store() {
    std::call_once(made_, [this] {
        store_.emplace(quarn_hardware::perf::PerfStore::in_dir(data_dir_, cores_()));
    });
    return *store_;
}

LazyPerf::CoreCount logical_cores(const deps::SliceDeps& deps) {
    if (deps.host_facts && deps.host_facts->host()) {
        auto host = deps.host_facts->host();
        return [host] { return host->logical_cores(); };
    }
    return [] { return quarn_hardware::host::SystemHost().logical_cores(); };
}

std::expected<void, quarn_core::registry::RegistryError>
register_perf(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto perf = std::make_shared<LazyPerf>(deps.data_dir, logical_cores(deps));
    auto info = [perf](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        return quarn_core::registry::ready(quarn_json::to_value(perf->store().info()));
    };
    if (auto r = registry.register_handler("perf:info", info); !r) return r;
    auto set = [perf](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto stored = perf->store().set_value(&args.at(0));
        if (!stored)
            return quarn_core::registry::ready(std::unexpected(HandlerError::from(stored.error())));
        return quarn_core::registry::ready(quarn_json::to_value(*stored));
    };
    return registry.register_handler("perf:set", set);
}

} // namespace quarn_core::wiring::engine
