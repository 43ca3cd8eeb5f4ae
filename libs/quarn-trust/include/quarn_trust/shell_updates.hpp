#pragma once
// How the Core's update channels reach the desktop shell's updater, which implements this.
#include "quarn_contract/contract.hpp"
#include "quarn_trust/updater.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quarn_trust::shell_updates {

class ShellUpdates {
public:
    virtual ~ShellUpdates() = default;
    virtual updater::UpdateStatus status() = 0;
    // Starts a check; the outcome arrives as statuses.
    virtual void check_now() = 0;
    virtual quarn_contract::contract::UpdateSettings settings() = 0;
    // Stores the automatic-update switch; the error is a text for the user.
    virtual std::expected<void, std::string> set_automatic(bool automatic) = 0;
    // Every later status is passed to the callback; the number identifies the subscription.
    virtual std::uint64_t subscribe(std::function<void(const updater::UpdateStatus&)> callback) = 0;
};

} // namespace quarn_trust::shell_updates
