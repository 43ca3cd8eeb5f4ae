#include "quarn_plugins/shelf_remove.hpp"

#include "quarn_plugins/log.hpp"

#include "fs_util.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace quarn_plugins::shelf_remove {

Result<std::uint64_t> dir_bytes(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::uint64_t{0};
        return error::io_failure({errno, std::system_category()});
    }
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return std::uint64_t{0};
    auto entries = detail::list_dir(path);
    if (!entries) return error::io_failure(entries.error());
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
        auto size = dir_bytes(path / e.name);
        if (!size) return size;
        total += *size;
    }
    return total;
}

boost::asio::awaitable<std::expected<ShelfRemoved, std::string>>
ipc_model_remove(PluginLifecycle& lifecycle, const PluginStore& store, quarn_json::Value argument) {
    std::string id;
    if (const auto* o = argument.if_object()) {
        if (const auto* v = o->if_contains("pluginId"); v && v->is_string())
            id = std::string(v->get_string());
    }
    auto dir = store.paths().plugin_dir(id);
    if (!dir) co_return std::unexpected("remove failed: " + dir.error().display());
    const std::uint64_t before = dir_bytes(*dir).value_or(0);
    auto removing = lifecycle.remove_plugin(id);
    if (auto removed = co_await std::move(removing); !removed)
        co_return std::unexpected(std::move(removed.error()));
    const std::uint64_t after = dir_bytes(*dir).value_or(0);
    if (auto forgot = store.forget_last_used(id); !forgot) {
        log::emit(log::LogLevel::Warn, "quarn_plugins::shelf_remove",
                  "could not drop plugin last-used time",
                  {{"id", quarn_json::Value(quarn_json::String(id))},
                   {"error", quarn_json::Value(quarn_json::String(forgot.error().display()))}});
    }
    co_return ShelfRemoved{after > before ? 0 : before - after};
}

} // namespace quarn_plugins::shelf_remove
