#include "quarn_desktop_lib/adopt_probes.hpp"

#include "quarn_desktop_lib/electron_lock.hpp"

#include "quarn_hardware/nvidia.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quarn_desktop_lib::adopt_probes {
namespace {

// The adoption errors show an error code's message; a folder-specific text needs a code whose
// message carries it, so each measured folder gets a value of its own in this category.
class FreeSpaceCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "free space"; }
    std::string message(int value) const override {
        std::lock_guard lock(mutex_);
        if (value < 0 || static_cast<std::size_t>(value) >= folders_.size())
            return "cannot measure free space";
        return "cannot measure free space in " + folders_[value];
    }
    int remember(std::string folder) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < folders_.size(); ++i)
            if (folders_[i] == folder) return static_cast<int>(i);
        folders_.push_back(std::move(folder));
        return static_cast<int>(folders_.size() - 1);
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> folders_;
};

const FreeSpaceCategory& category() {
    static const FreeSpaceCategory c;
    return c;
}

} // namespace

const std::error_category& free_space_category() {
    return category();
}

quarn_adopt::probes::LockState ShellProbes::electron_lock(const std::filesystem::path& profile) {
    return electron_lock::check(profile);
}

quarn_adopt::probes::LockState ShellProbes::wevo_lock(const std::filesystem::path&) {
    return quarn_adopt::probes::Free{};
}

std::expected<std::uint64_t, std::error_code>
ShellProbes::free_bytes(const std::filesystem::path& folder) {
    if (auto free = quarn_hardware::nvidia::free_disk_bytes_blocking(folder)) return *free;
    return std::unexpected(std::error_code(category().remember(folder.string()), category()));
}

std::expected<void, std::error_code> ShellProbes::before_file(std::size_t index,
                                                              const std::filesystem::path&) {
    progress_->store(index, std::memory_order_relaxed);
    return {};
}

} // namespace quarn_desktop_lib::adopt_probes
