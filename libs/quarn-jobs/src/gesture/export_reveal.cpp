#include "quarn_jobs/gesture/export_reveal.hpp"

#include <map>
#include <mutex>

namespace quarn_jobs::gesture::export_reveal {

namespace {

struct Slots {
    std::mutex mutex;
    std::map<std::filesystem::path, std::filesystem::path> folders; // guarded by mutex
};

Slots& slots() {
    static Slots table;
    return table;
}

} // namespace

void remember(const std::filesystem::path& data_dir, const std::filesystem::path& folder) {
    auto& table = slots();
    std::lock_guard lock(table.mutex);
    table.folders.insert_or_assign(data_dir, folder);
}

std::optional<std::filesystem::path> last_folder(const std::filesystem::path& data_dir) {
    auto& table = slots();
    std::lock_guard lock(table.mutex);
    const auto found = table.folders.find(data_dir);
    if (found == table.folders.end()) return std::nullopt;
    return found->second;
}

} // namespace quarn_jobs::gesture::export_reveal
