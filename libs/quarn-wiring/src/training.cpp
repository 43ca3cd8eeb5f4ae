#include "quarn_core/wiring/training.hpp"

#include "quarn_core/wiring/boot_store.hpp"
#include "quarn_core/wiring/plugins.hpp"
#include "quarn_core/wiring/styles.hpp"
#include "quarn_core/wiring/training_jobs.hpp"

#include "quarn_core/host/training.hpp"

#include "quarn_json/codec.hpp"

#include <vector>

namespace quarn_core::wiring::training {

quarn_plugins::Result<quarn_contract::training::TrainingPackState>
training_pack_state(const quarn_plugins::paths::PluginStore& store, bool packaged) {
    return quarn_core::host::training::pack_state_of(store, packaged);
}

std::expected<quarn_contract::training::TrainingPackState, std::string>
pack_state(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage) {
    auto store = boot::plugin_store(deps, storage);
    if (!store) return std::unexpected(store.error());
    auto state = training_pack_state(*store, deps.identity.packaged);
    if (!state) return std::unexpected(state.error().display());
    return *state;
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    const auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    if (auto r = registry.register_handler(
            "training:packState",
            [deps, storage](quarn_core::registry::CallContext, quarn_core::registry::Args)
                -> boost::asio::awaitable<quarn_core::registry::HandlerResult> {
                auto state = pack_state(deps, storage);
                if (!state)
                    co_return std::unexpected(quarn_core::registry::HandlerError(state.error()));
                co_return quarn_json::to_value(*state);
            });
        !r)
        return r;
    if (auto r = registry.register_handler(
            "styles:remove",
            [storage](quarn_core::registry::CallContext, quarn_core::registry::Args args) {
                return plugins::remove_adapter(storage, args.at(0));
            });
        !r)
        return r;
    if (auto r = styles::register_from(registry, deps); !r) return r;
    return training_jobs::register_from(registry, deps);
}

} // namespace quarn_core::wiring::training
