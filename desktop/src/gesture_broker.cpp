#include "quarn_desktop_lib/gesture_broker.hpp"

#include "vexlo_shell/core_start.hpp"

namespace quarn_desktop_lib::core_host {

namespace gesture_glue {

namespace gesture = vexlo_shell::gesture;

std::expected<gesture::Planned, quarn_json::Value> InProcess::begin(const std::string& channel,
                                                                    const quarn_json::Array& args) {
    auto session = session_;
    auto make = [session, channel, args] { return session->begin(channel, args); };
    auto planned = vexlo_shell::core_start::run_sync(std::move(make));
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto ticket = gesture::GestureTicket::parse(planned->ticket);
    if (!ticket)
        return std::unexpected(
            gesture::envelope_err(channel + ": " + ticket.error(), "bad_request"));
    auto kind = gesture::kind_from_name(planned->kind);
    if (!kind)
        return std::unexpected(
            gesture::envelope_err(channel + ": unknown gesture kind", "bad_request"));
    return gesture::Planned{std::move(*ticket), *kind, std::move(planned->spec)};
}

quarn_json::Value InProcess::complete(const gesture::GestureTicket& ticket,
                                      const gesture::Report& report) {
    auto session = session_;
    auto make = [session, t = ticket.text(), r = report.to_value()] {
        return session->complete(t, r);
    };
    return vexlo_shell::core_start::run_sync(std::move(make));
}

std::shared_ptr<gesture::GestureRedeemer> gesture_redeemer(broker::GestureSlot& slot) {
    std::shared_ptr<broker::Gestures> handle;
    {
        std::lock_guard lock(slot.mutex);
        handle = slot.handle;
    }
    if (!handle) return nullptr;
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < gesture::kKindCount; ++i)
        kinds.emplace_back(gesture::kind_name(static_cast<gesture::Kind>(i)));
    return std::make_shared<InProcess>(handle->open_session(std::move(kinds)));
}

} // namespace gesture_glue

std::optional<std::size_t> drop_glue::stage_drop(broker::GestureSlot& slot,
                                                 std::vector<std::string> paths) {
    std::shared_ptr<broker::Gestures> handle;
    {
        std::lock_guard lock(slot.mutex);
        handle = slot.handle;
    }
    if (!handle) return std::nullopt;
    return handle->stage_drop(std::move(paths));
}

} // namespace quarn_desktop_lib::core_host
