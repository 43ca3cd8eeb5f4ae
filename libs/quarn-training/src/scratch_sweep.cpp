#include "quarn_training/scratch_sweep.hpp"

#include "quarn_training/names.hpp"
#include "quarn_training/remote.hpp"

#include "quarn_training/host_bridge.hpp"

#include "quarn_log/log.hpp"
#include "quarn_storage/tree.hpp"

#include <dirent.h>

#include <set>
#include <string>
#include <string_view>

namespace quarn_training::scratch_sweep {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quarn_training::scratch_sweep";
constexpr std::string_view kProbePrefix = "probe-";

bool hex16(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool work_folder_name(std::string_view name) {
    if (remote::is_training_id(name)) return true;
    return name.starts_with(names::kPrivateIdPrefix) &&
           hex16(name.substr(names::kPrivateIdPrefix.size()));
}

// Removes the folders of `scratch_root` that `doomed` picks; links and files are left alone.
template <class Pick> void remove_folders(const fs::path& scratch_root, Pick doomed) {
    const auto listing = quarn_storage::tree::list(scratch_root);
    for (const auto& entry : listing.entries) {
        if (!doomed(std::string_view(entry.name))) continue;
        std::error_code ec;
        const fs::path path = scratch_root / entry.name;
        if (entry.type != DT_DIR && !fs::is_directory(fs::symlink_status(path, ec))) continue;
        if (auto removed = quarn_storage::tree::remove_tree(path); !removed)
            quarn_log::warn(kTarget, "a leftover training folder could not be removed",
                            {{"folder", quarn_json::Value(entry.name)},
                             {"error", quarn_json::Value(removed.error().message())}});
    }
}

} // namespace

void sweep_transient(const fs::path& scratch_root) {
    remove_folders(scratch_root, [](std::string_view name) {
        return name.starts_with(kProbePrefix) || name.starts_with(host_bridge::kTempPrefix);
    });
}

void sweep_orphaned_work(const fs::path& scratch_root,
                         std::span<const store_keys::TrainingJobRecord> jobs) {
    const fs::path root = scratch_root.lexically_normal();
    std::set<std::string, std::less<>> kept;
    for (const auto& job : jobs) {
        // A job works in its training id's folder; the folder its record names is kept too.
        kept.insert(job.view.training_id);
        const fs::path work = fs::path(job.scratch_dir).lexically_normal();
        if (work.parent_path() == root || work.parent_path() == root / "")
            kept.insert(work.filename().string());
    }
    remove_folders(scratch_root, [&kept](std::string_view name) {
        return work_folder_name(name) && !kept.contains(name);
    });
}

} // namespace quarn_training::scratch_sweep
