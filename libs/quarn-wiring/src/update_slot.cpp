#include "quarn_core/wiring/update_slot.hpp"

namespace quarn_core::wiring::update_slot {

bool UpdatesSlot::fill(std::shared_ptr<Updates> updates) const {
    std::lock_guard lock(cell_->mutex);
    if (cell_->updates || !updates) return false;
    cell_->updates = std::move(updates);
    return true;
}

std::shared_ptr<UpdatesSlot::Updates> UpdatesSlot::get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->updates;
}

} // namespace quarn_core::wiring::update_slot
