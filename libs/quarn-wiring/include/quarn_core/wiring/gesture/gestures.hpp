#pragma once
// The gesture service the Core's start builds once, and the handle of one open shell session
// with its begin and complete steps. Both kinds of shell use the same handle: the Core server's
// shell routes (through `shell_routes_broker`) and the desktop's in-process shell.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/ledger.hpp"

#include "quarn_core/server/shell_http.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quarn_core::wiring::gesture {

class GestureSession {
public:
    GestureSession(Ctx ctx, std::shared_ptr<Ledger> ledger, std::uint64_t session)
        : ctx_(std::move(ctx)), ledger_(std::move(ledger)), session_(session) {}

    // Plans the channel; a plan that needs no native action comes back as its reply, a gesture
    // as a ticket of this session (or the ledger's refusal).
    boost::asio::awaitable<std::expected<Begin, quarn_json::Value>> begin(std::string channel,
                                                                          quarn_json::Array args);
    // Redeems the ticket for this session and finishes its work; always a reply.
    boost::asio::awaitable<quarn_json::Value> complete(std::string ticket,
                                                       quarn_json::Value report);

    std::uint64_t number() const noexcept { return session_; }
    const Ctx& ctx() const noexcept { return ctx_; }

private:
    Ctx ctx_;
    std::shared_ptr<Ledger> ledger_;
    std::uint64_t session_;
};

class Gestures {
public:
    Gestures(Ctx ctx, std::shared_ptr<Ledger> ledger)
        : ctx_(std::move(ctx)), ledger_(std::move(ledger)) {}

    static std::shared_ptr<Gestures> with_clock(deps::SliceDeps deps, Clock clock);
    // With the system's monotonic clock.
    static std::shared_ptr<Gestures> from_deps(deps::SliceDeps deps);

    // Opens a new current session for a shell that can perform these kinds.
    std::shared_ptr<GestureSession> open_session(std::vector<Kind> kinds);
    // Files dropped on the window, for the import gesture; the number staged.
    std::size_t stage_drop(std::vector<std::string> paths);

    const Ctx& ctx() const noexcept { return ctx_; }

private:
    Ctx ctx_;
    std::shared_ptr<Ledger> ledger_;
};

// The service as the Core server's shell routes see it.
std::shared_ptr<quarn_core::server::shell_http::Gestures>
shell_routes_broker(std::shared_ptr<Gestures> gestures);

} // namespace quarn_core::wiring::gesture
