#pragma once
// Eleven channels whose handlers do all their work when the registry calls them, in the call's
// own task, once per call. Each takes the service it reads or changes.
#include "quarn_core/registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_core::call_time {

using quarn_json::Value;

// The agent approvals ledger of the Core's data directory.
class ApprovalsLedger {
public:
    virtual ~ApprovalsLedger() = default;
    virtual Value pending() = 0;
    // Fails with the ledger's own text ("unknown_approval: …", "already_used: …",
    // "already_denied: …").
    virtual std::expected<void, std::string> deny(const std::string& approval_id) = 0;
};

// The plug-in install queue.
class InstallQueue {
public:
    virtual ~InstallQueue() = default;
    virtual Value snapshot() = 0;
    // Cancels that pack's install when one is queued or running; answers JSON null.
    virtual Value cancel_install(const std::string& pack_id) = 0;
};

// The diagnostics level and reference, through the feedback owner.
class Feedback {
public:
    virtual ~Feedback() = default;
    // The error is a text for the user: the level could not be stored and the old one holds.
    virtual std::expected<void, std::string> set_level(const Value& level) = 0;
    virtual Value get_level() = 0;
    virtual std::optional<std::string> last_diag_ref() = 0;
};

// The graphics resource coordinator.
class Resources {
public:
    virtual ~Resources() = default;
    virtual Value snapshot() = 0;
};

// The shell updater, when the desktop shell installed one.
class Updater {
public:
    virtual ~Updater() = default;
    virtual std::expected<Value, std::string> settings_value() = 0;
};

using StylesIndex = std::function<boost::asio::awaitable<registry::HandlerResult>(bool refresh)>;
using AppInfo = std::function<Value()>;

inline constexpr std::string_view kNoUpdater =
    "update settings are not ported: this shell has no updater";

registry::ChannelHandler approvals_deny(std::shared_ptr<ApprovalsLedger> ledger);
registry::ChannelHandler approvals_pending(std::shared_ptr<ApprovalsLedger> ledger);
registry::ChannelHandler plugins_install_queue(std::shared_ptr<InstallQueue> queue);
registry::ChannelHandler plugins_cancel_install(std::shared_ptr<InstallQueue> queue);
registry::ChannelHandler styles_index(StylesIndex index);
registry::ChannelHandler diag_set_level(std::shared_ptr<Feedback> feedback);
registry::ChannelHandler diag_get_level(std::shared_ptr<Feedback> feedback);
registry::ChannelHandler feedback_last_diag_ref(std::shared_ptr<Feedback> feedback);
registry::ChannelHandler resource_state(std::shared_ptr<Resources> resources);
// `updater` may be null: the call then fails with kNoUpdater.
registry::ChannelHandler update_get_settings(std::shared_ptr<Updater> updater);
registry::ChannelHandler app_get_info(AppInfo info);

} // namespace quarn_core::call_time
