#include "quarn_core/wiring/sample_pack_channels.hpp"

#include "quarn_jobs/sample_pack.hpp"

namespace quarn_core::wiring::sample_pack_channels {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto cancel = [data_dir = deps.data_dir](quarn_core::registry::CallContext,
                                             quarn_core::registry::Args)
        -> boost::asio::awaitable<quarn_core::registry::HandlerResult> {
        co_return quarn_json::Value(quarn_jobs::sample_pack_channels::cancel_run(data_dir));
    };
    return registry.register_handler("media:sample-pack-cancel", cancel);
}

} // namespace quarn_core::wiring::sample_pack_channels
