#include "quarn_core/wiring/training.hpp"

#include "quarn_core/wiring/plugins.hpp"
#include "quarn_core/wiring/styles.hpp"

namespace quarn_core::wiring::training {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    const auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    if (auto r = registry.register_handler(
            "styles:remove",
            [storage](quarn_core::registry::CallContext, quarn_core::registry::Args args) {
                return plugins::remove_adapter(storage, args.at(0));
            });
        !r)
        return r;
    return styles::register_from(registry, deps);
}

} // namespace quarn_core::wiring::training
