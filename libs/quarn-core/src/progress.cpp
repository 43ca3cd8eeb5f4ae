#include "quarn_core/progress.hpp"

namespace quarn_core::progress {

bool Throttle::admit(std::uint64_t stage, bool stage_done) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const bool pass = !stage_ || *stage_ != stage || stage_done || now - last_ >= interval_;
    if (pass) {
        stage_ = stage;
        last_ = now;
    }
    return pass;
}

} // namespace quarn_core::progress
