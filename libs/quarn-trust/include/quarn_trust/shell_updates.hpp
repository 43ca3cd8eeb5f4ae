#pragma once
// How the Core's update channels reach the desktop shell's updater, which implements this.
#include "quarn_contract/contract.hpp"
#include "quarn_trust/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quarn_trust::shell_updates {

class ShellUpdates {
public:
    virtual ~ShellUpdates() = default;
    // The last status reported; none while there is none yet (a first check is coming).
    virtual std::optional<updater::UpdateStatus> status() = 0;
    // Runs one check of the update feed to its end; each step goes to the subscribers as a
    // status. The error is a text for the user.
    virtual boost::asio::awaitable<std::expected<void, std::string>> check_now() = 0;
    virtual quarn_contract::contract::UpdateSettings settings() = 0;
    // Stores the automatic-check choice and answers the settings after it; the error is a text
    // for the user.
    virtual std::expected<quarn_contract::contract::UpdateSettings, std::string>
    set_automatic(bool automatic) = 0;
    // Every later status is passed to the callback (none at subscription); the number identifies
    // the subscription.
    virtual std::uint64_t subscribe(std::function<void(const updater::UpdateStatus&)> callback) = 0;
};

} // namespace quarn_trust::shell_updates
