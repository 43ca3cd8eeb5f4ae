#include "quarn_core/call_time.hpp"

namespace quarn_core::call_time {

using registry::Args;
using registry::CallContext;
using registry::HandlerError;
using registry::HandlerResult;

// Each handler below is a plain function: its work happens when it is called, and the operation
// it returns only hands over the finished result.

registry::ChannelHandler approvals_deny(std::shared_ptr<ApprovalsLedger> ledger) {
    return [ledger](CallContext, Args args) {
        const Value& id = args.at(0);
        if (!id.is_string() || id.get_string().empty())
            return registry::ready(
                std::unexpected(HandlerError("invalid_request: expected [approvalId]")));
        std::string approval(id.get_string());
        if (auto denied = ledger->deny(approval); !denied)
            return registry::ready(std::unexpected(HandlerError(denied.error())));
        quarn_json::Object o;
        o.emplace("approvalId", approval);
        o.emplace("denied", true);
        return registry::ready(Value(std::move(o)));
    };
}

registry::ChannelHandler approvals_pending(std::shared_ptr<ApprovalsLedger> ledger) {
    return [ledger](CallContext, Args) { return registry::ready(ledger->pending()); };
}

registry::ChannelHandler plugins_install_queue(std::shared_ptr<InstallQueue> queue) {
    return [queue](CallContext, Args) { return registry::ready(queue->snapshot()); };
}

registry::ChannelHandler plugins_cancel_install(std::shared_ptr<InstallQueue> queue) {
    return [queue](CallContext, Args args) {
        auto pack = args.arg<std::string>(0, "id");
        if (!pack) return registry::ready(std::unexpected(std::move(pack.error())));
        return registry::ready(queue->cancel_install(*pack));
    };
}

registry::ChannelHandler styles_index(StylesIndex index) {
    return [index](CallContext, Args args) {
        const Value& first = args.at(0);
        const bool refresh = first.is_bool() && first.get_bool();
        return index(refresh);
    };
}

registry::ChannelHandler diag_set_level(std::shared_ptr<Feedback> feedback) {
    return [feedback](CallContext, Args args) {
        // A level is a text; any text that names no level is off.
        if (!args.at(0).is_string())
            return registry::ready(std::unexpected(Args::invalid("level")));
        if (auto set = feedback->set_level(args.at(0)); !set)
            return registry::ready(std::unexpected(HandlerError(std::move(set.error()))));
        return registry::ready(Value(nullptr));
    };
}

registry::ChannelHandler diag_get_level(std::shared_ptr<Feedback> feedback) {
    return [feedback](CallContext, Args) { return registry::ready(feedback->get_level()); };
}

registry::ChannelHandler feedback_last_diag_ref(std::shared_ptr<Feedback> feedback) {
    return [feedback](CallContext, Args) {
        auto ref = feedback->last_diag_ref();
        return registry::ready(ref ? Value(boost::json::string_view(*ref)) : Value(nullptr));
    };
}

registry::ChannelHandler resource_state(std::shared_ptr<Resources> resources) {
    return [resources](CallContext, Args) { return registry::ready(resources->snapshot()); };
}

registry::ChannelHandler update_get_settings(std::shared_ptr<Updater> updater) {
    return [updater](CallContext, Args) {
        if (!updater)
            return registry::ready(std::unexpected(HandlerError(std::string(kNoUpdater))));
        auto settings = updater->settings_value();
        if (!settings) return registry::ready(std::unexpected(HandlerError(settings.error())));
        return registry::ready(std::move(*settings));
    };
}

registry::ChannelHandler app_get_info(AppInfo info) {
    return [info](CallContext, Args) { return registry::ready(info()); };
}

} // namespace quarn_core::call_time
