// What a process that died part way through a change leaves in the store, removed at start.
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"

#include "fs_util.hpp"

#include <unistd.h>

#include <cerrno>

namespace quarn_plugins::paths {
namespace {

constexpr std::string_view kStoreTarget = "quarn_plugins::store";

// "<file>.tmp" or "<file>.<uuid v4>.tmp": the temporaries of the store's atomic writes.
bool temporary_of(std::string_view name, std::string_view file) {
    if (!name.starts_with(file) || !name.ends_with(".tmp")) return false;
    const std::string_view middle = name.substr(file.size(), name.size() - file.size() - 4);
    if (middle.empty()) return true;
    if (middle.size() != 37 || middle.front() != '.') return false;
    for (std::size_t i = 1; i < middle.size(); ++i) {
        const char c = middle[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !quarn_json::ascii::is_lower_hex_digit(c)) return false;
    }
    return true;
}

} // namespace

std::size_t PluginPaths::sweep_leftovers() const {
    auto top = detail::list_dir(root_);
    if (!top) return 0; // a missing root is an empty store
    std::vector<std::filesystem::path> leftovers;
    for (const auto& e : *top) {
        if (e.is_dir && detail::is_removing_name(e.name)) {
            leftovers.push_back(root_ / e.name);
        } else if (!e.is_dir && temporary_of(e.name, kLastUsedFile)) {
            leftovers.push_back(root_ / e.name);
        } else if (e.is_dir && quarn_json::utf8::is_valid(e.name) && is_safe_segment(e.name)) {
            auto inner = detail::list_dir(root_ / e.name);
            if (!inner) continue;
            for (const auto& v : *inner) {
                const bool leftover =
                    v.is_dir ? v.name.ends_with(kStagingSuffix) || detail::is_removing_name(v.name)
                             : temporary_of(v.name, kPointerFile);
                if (leftover) leftovers.push_back(root_ / e.name / v.name);
            }
        }
    }
    std::size_t removed = 0;
    for (const auto& path : leftovers) {
        if (auto gone = detail::remove_path(path); !gone) {
            log::emit(log::LogLevel::Warn, kStoreTarget, "plugin store leftover not removed",
                      {{"path", quarn_json::Value(quarn_json::String(path.string()))},
                       {"error", quarn_json::Value(quarn_json::String(gone.error().message()))}});
            continue;
        }
        ++removed;
    }
    if (removed > 0) {
        log::emit(log::LogLevel::Info, kStoreTarget, "plugin store leftovers removed",
                  {{"count", quarn_json::Value(static_cast<std::uint64_t>(removed))}});
    }
    return removed;
}

} // namespace quarn_plugins::paths
