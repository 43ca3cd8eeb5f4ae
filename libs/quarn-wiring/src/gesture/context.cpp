#include "quarn_core/wiring/gesture/context.hpp"

namespace quarn_core::wiring::gesture {

Clock system_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

std::size_t DropBox::stage(std::vector<std::string> paths) {
    const std::size_t count = paths.size();
    std::optional<Staged> next;
    if (!paths.empty()) next = Staged{std::move(paths), 0, clock_()};
    std::lock_guard lock(mutex_);
    staged_ = std::move(next);
    return count;
}

std::optional<std::string> DropBox::take() {
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    if (!staged_) return std::nullopt;
    if (now - staged_->touched > kFresh) {
        staged_.reset();
        return std::nullopt;
    }
    staged_->touched = now;
    std::string path = std::move(staged_->paths[staged_->next++]);
    if (staged_->next == staged_->paths.size()) staged_.reset();
    return path;
}

Ctx Ctx::make(deps::SliceDeps deps, Clock clock) {
    auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    return Ctx{std::move(deps), std::move(storage), std::make_shared<DropBox>(std::move(clock))};
}

} // namespace quarn_core::wiring::gesture
