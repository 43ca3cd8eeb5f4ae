#pragma once
// "setup:reset-to-recommended": the engine that the recommendation picks for this machine becomes
// the default engine of new songs when it is installed; otherwise songs have no default engine.
// Answers the set-up view after the change.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_engine/defaults.hpp"
#include "quarn_storage/storage.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace quarn_core::wiring::setup {

// The view after the change, or the first failure's text; nothing is changed before the
// installed packs have been listed.
boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
reset_to_recommended(deps::SliceDeps deps, quarn_storage::storage::Storage storage,
                     quarn_engine::defaults::EngineDefaults defaults);

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::setup
