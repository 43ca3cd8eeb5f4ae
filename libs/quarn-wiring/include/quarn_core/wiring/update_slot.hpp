#pragma once
// The one-time cell through which the desktop hands its update agent to the Core. It travels
// with the shell identity, so every copy of the identity sees the same slot.
#include "quarn_trust/shell_updates.hpp"

#include <memory>
#include <mutex>

namespace quarn_core::wiring::update_slot {

class UpdatesSlot {
public:
    using Updates = quarn_trust::shell_updates::ShellUpdates;

    UpdatesSlot() : cell_(std::make_shared<Cell>()) {}

    // True when the slot was empty and now holds `updates`; a later fill keeps the first agent.
    bool fill(std::shared_ptr<Updates> updates) const;
    // The agent, or none when the shell has no updater.
    std::shared_ptr<Updates> get() const;

private:
    struct Cell {
        std::mutex mutex;
        std::shared_ptr<Updates> updates;
    };
    std::shared_ptr<Cell> cell_;
};

} // namespace quarn_core::wiring::update_slot
