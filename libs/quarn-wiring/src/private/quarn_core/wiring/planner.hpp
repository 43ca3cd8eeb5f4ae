#pragma once
// "planner:capabilities": what this machine can do. The planner's facts (the hardware report, the
// free disk space of the data folder and the installed packs) and the plan of which recipe can
// run each kind of job.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_planner/planner.hpp"
#include "quarn_storage/storage.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::wiring::engine {

// Whole mebibytes of a byte count, rounded down; none stays none.
std::optional<std::uint64_t> free_disk_mb(std::optional<std::uint64_t> bytes);

// The installed packs that have an active version, in the store's order; none (and a warning in
// the log) when the plug-in store cannot be opened or listed.
std::optional<std::vector<quarn_planner::planner::InstalledPack>>
installed_packs(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage);

// The facts: the report, the free space of the data folder, the installed packs; or the JSON
// writer's or reader's text.
boost::asio::awaitable<std::expected<quarn_planner::planner::PlannerFacts, std::string>>
planner_facts(deps::SliceDeps deps, quarn_storage::storage::Storage storage);

// {"facts", "plan"}, or the failing step's text.
boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
capabilities(deps::SliceDeps deps, quarn_storage::storage::Storage storage);

// "planner:capabilities", over a copy of the bundle and a storage handle of its own.
std::expected<void, quarn_core::registry::RegistryError>
register_planner(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::engine
