#pragma once
// Removing a pack from the model shelf ("models:remove") and measuring folders.
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quarn_plugins::shelf_remove {

struct ShelfRemoved {
    std::uint64_t freed_bytes = 0;

    static constexpr std::string_view json_name = "ShelfRemoved";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("freedBytes", &ShelfRemoved::freed_bytes)};
    }
};

// Regular files count their size; folders the sum of their entries; links, devices and the like
// 0 (links are never followed). A missing path is 0.
Result<std::uint64_t> dir_bytes(const std::filesystem::path& path);

// The pack id is the member "pluginId" of the argument ("" when missing or not text). Removes the
// pack through the lifecycle, forgets its last-used time and replies the bytes freed.
boost::asio::awaitable<std::expected<ShelfRemoved, std::string>>
ipc_model_remove(PluginLifecycle& lifecycle, const PluginStore& store, quarn_json::Value argument);

} // namespace quarn_plugins::shelf_remove
