#include "quarn_core/wiring/gesture/gestures.hpp"

#include "quarn_core/wiring/gesture/channels.hpp"

namespace quarn_core::wiring::gesture {

boost::asio::awaitable<std::expected<Begin, quarn_json::Value>>
GestureSession::begin(std::string channel, quarn_json::Array args) {
    auto op = channels::plan(ctx_, channel, std::move(args));
    Planned planned = co_await std::move(op);
    if (auto* reply = std::get_if<Planned::Reply>(&planned.value))
        co_return std::unexpected(std::move(reply->reply));
    co_return ledger_->issue(session_, std::move(channel),
                             std::move(std::get<Planned::Gesture>(planned.value)));
}

boost::asio::awaitable<quarn_json::Value> GestureSession::complete(std::string ticket,
                                                                   quarn_json::Value report) {
    auto grant = ledger_->redeem(session_, ticket);
    if (!grant) co_return std::move(grant.error());
    auto op = channels::finish(ctx_, std::move(*grant), std::move(report));
    co_return co_await std::move(op);
}

std::shared_ptr<Gestures> Gestures::with_clock(deps::SliceDeps deps, Clock clock) {
    auto ledger = std::make_shared<Ledger>(clock);
    return std::make_shared<Gestures>(Ctx::make(std::move(deps), std::move(clock)),
                                      std::move(ledger));
}

std::shared_ptr<Gestures> Gestures::from_deps(deps::SliceDeps deps) {
    return with_clock(std::move(deps), system_clock());
}

std::shared_ptr<GestureSession> Gestures::open_session(std::vector<Kind> kinds) {
    const auto number = ledger_->open(std::move(kinds));
    return std::make_shared<GestureSession>(ctx_, ledger_, number);
}

std::size_t Gestures::stage_drop(std::vector<std::string> paths) {
    return ctx_.drop->stage(std::move(paths));
}

namespace {

namespace shell_http = quarn_core::server::shell_http;

class RouteSession final : public shell_http::GestureSession {
public:
    explicit RouteSession(std::shared_ptr<gesture::GestureSession> session)
        : session_(std::move(session)) {}

    boost::asio::awaitable<std::variant<shell_http::Ticket, quarn_json::Value>>
    begin(std::string channel, quarn_core::registry::Args args) override {
        const auto& values = args.values();
        auto op =
            session_->begin(std::move(channel), quarn_json::Array(values.begin(), values.end()));
        auto begun = co_await std::move(op);
        if (!begun) co_return std::move(begun.error());
        co_return shell_http::Ticket{std::move(begun->ticket), begun->kind, std::move(begun->spec)};
    }

    boost::asio::awaitable<quarn_json::Value> complete(std::string ticket_id,
                                                       quarn_json::Object report) override {
        auto op = session_->complete(std::move(ticket_id), quarn_json::Value(std::move(report)));
        co_return co_await std::move(op);
    }

private:
    std::shared_ptr<gesture::GestureSession> session_;
};

class RouteBroker final : public shell_http::Gestures {
public:
    explicit RouteBroker(std::shared_ptr<gesture::Gestures> gestures)
        : gestures_(std::move(gestures)) {}
    std::shared_ptr<shell_http::GestureSession> open_session(std::vector<Kind> kinds) override {
        return std::make_shared<RouteSession>(gestures_->open_session(std::move(kinds)));
    }

private:
    std::shared_ptr<gesture::Gestures> gestures_;
};

} // namespace

std::shared_ptr<quarn_core::server::shell_http::Gestures>
shell_routes_broker(std::shared_ptr<Gestures> gestures) {
    return std::make_shared<RouteBroker>(std::move(gestures));
}

} // namespace quarn_core::wiring::gesture
