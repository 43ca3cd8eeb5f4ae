#pragma once
// The shell's answers to what adoption asks of the machine: the classic lock, free space and the
// progress of a backup. Copies share one progress counter, so the job writes it while the status
// command reads it.
#include "quarn_adopt/probes.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarn_desktop_lib::adopt_probes {

class ShellProbes final : public quarn_adopt::probes::Probes {
public:
    ShellProbes() : progress_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

    quarn_adopt::probes::LockState electron_lock(const std::filesystem::path& profile) override;
    // This process holds the instance lock before adoption is asked anything.
    quarn_adopt::probes::LockState wevo_lock(const std::filesystem::path& profile) override;
    std::expected<std::uint64_t, std::error_code>
    free_bytes(const std::filesystem::path& folder) override;
    std::expected<void, std::error_code> before_file(std::size_t index,
                                                     const std::filesystem::path& source) override;

    // The index of the file being backed up.
    std::uint64_t progress() const { return progress_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> progress_;
};

// "cannot measure free space in " + the folder, as the system error's text.
const std::error_category& free_space_category();

} // namespace quarn_desktop_lib::adopt_probes
