#include "quarn_desktop_lib/gesture_broker.hpp"

#include "quarn_desktop_lib/core_parts.hpp"
#include "quarn_desktop_lib/updater_gate.hpp"

#include "vexlo_shell/core_start.hpp"

#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/gestures.hpp"

#include "quarn_contract/gesture.hpp"

namespace quarn_desktop_lib::embedded_core {

namespace broker {
namespace {

namespace core_gesture = quarn_core::wiring::gesture;

class CoreSession final : public GestureSession {
public:
    explicit CoreSession(std::shared_ptr<core_gesture::GestureSession> session)
        : session_(std::move(session)) {}

    boost::asio::awaitable<std::expected<Begin, quarn_json::Value>>
    begin(std::string channel, quarn_json::Array args) override {
        auto op = session_->begin(std::move(channel), std::move(args));
        auto begun = co_await std::move(op);
        if (!begun) co_return std::unexpected(std::move(begun.error()));
        co_return Begin{std::move(begun->ticket),
                        std::string(quarn_contract::gesture::kind_name(begun->kind)),
                        std::move(begun->spec)};
    }

    boost::asio::awaitable<quarn_json::Value> complete(std::string ticket,
                                                       quarn_json::Value report) override {
        auto op = session_->complete(std::move(ticket), std::move(report));
        co_return co_await std::move(op);
    }

private:
    std::shared_ptr<core_gesture::GestureSession> session_;
};

class CoreGestures final : public Gestures {
public:
    explicit CoreGestures(std::shared_ptr<core_gesture::Gestures> gestures)
        : gestures_(std::move(gestures)) {}

    // Names the broker does not know are left out: the session allows what both sides know.
    std::shared_ptr<GestureSession> open_session(std::vector<std::string> kinds) override {
        std::vector<quarn_contract::gesture::Kind> known;
        for (const auto& name : kinds)
            if (auto kind = quarn_contract::gesture::kind_from_name(name)) known.push_back(*kind);
        return std::make_shared<CoreSession>(gestures_->open_session(std::move(known)));
    }

    std::size_t stage_drop(std::vector<std::string> paths) override {
        return gestures_->stage_drop(std::move(paths));
    }

private:
    std::shared_ptr<core_gesture::Gestures> gestures_;
};

} // namespace

std::shared_ptr<Gestures> of_core(std::shared_ptr<quarn_core::wiring::gesture::Gestures> core) {
    if (!core) return nullptr;
    return std::make_shared<CoreGestures>(std::move(core));
}

} // namespace broker

namespace in_process_gestures {

namespace gesture = vexlo_shell::gesture;

std::vector<std::string> channels() {
    const auto& names = quarn_core::wiring::gesture::channels::kChannels;
    return {names.begin(), names.end()};
}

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

void fill(broker::GestureSlot& slot, const std::shared_ptr<host::Gestures>& core_gestures) {
    if (!core_gestures) return;
    auto handle = core_gestures->broker();
    if (!handle) return;
    std::lock_guard lock(slot.mutex);
    slot.handle = std::move(handle);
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
    // Every gesture passes the update gate, which answers "update:install" itself.
    return updater_gate::wrap(std::make_shared<InProcess>(handle->open_session(std::move(kinds))));
}

} // namespace in_process_gestures

std::optional<std::size_t> dropped_files::stage_drop(broker::GestureSlot& slot,
                                                     std::vector<std::string> paths) {
    std::shared_ptr<broker::Gestures> handle;
    {
        std::lock_guard lock(slot.mutex);
        handle = slot.handle;
    }
    if (!handle) return std::nullopt;
    return handle->stage_drop(std::move(paths));
}

} // namespace quarn_desktop_lib::embedded_core
