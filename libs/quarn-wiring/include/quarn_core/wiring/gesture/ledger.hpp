#pragma once
// The ticket ledger: binds one-use gesture tickets to the current shell session. Opening a
// session drops every earlier ticket; a ticket is redeemed at most once, within its lifetime
// (600 s for the dialog kinds, 30 s for the others).
#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::gesture {

// Values below 4 are the dialogs and the confirmation.
bool is_dialog(Kind kind);
std::chrono::seconds lifetime(Kind kind);

// A kind read from JSON: its exact name as a string, or an object whose only key is the name and
// whose value is null; none for anything else.
std::optional<Kind> kind_from_json(const quarn_json::Value& json);

// 16 random bytes from the system's secure source as unpadded base64url: 22 characters.
std::string ticket_text();

// One issued ticket; its work is gone ("spent") once redeemed.
struct Issued {
    std::string channel;
    std::optional<channels::Work> work;
    Instant issued;
    std::uint64_t session = 0;
    Kind kind;
};

// A gesture begun: what the shell needs to perform it.
struct Begin {
    std::string ticket;
    quarn_json::Value spec;
    Kind kind;
};

class Ledger {
public:
    explicit Ledger(Clock clock) : clock_(std::move(clock)) {}

    // A new current session with these kinds; every earlier ticket is dropped. Its number.
    std::uint64_t open(std::vector<Kind> kinds);
    // A ticket for the plan in `session`, or the refusal reply; the plan is consumed either way.
    std::expected<Begin, quarn_json::Value> issue(std::uint64_t session, std::string channel,
                                                  Planned::Gesture plan);
    // The ticket's grant, once; or the refusal reply ("unknown", "already used", "expired").
    std::expected<channels::Grant, quarn_json::Value> redeem(std::uint64_t session,
                                                             std::string_view ticket);

private:
    struct State {
        std::uint64_t session = 0;
        std::set<Kind> kinds;
        std::map<std::string, Issued, std::less<>> tickets;
    };
    Clock clock_;
    std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace quarn_core::wiring::gesture
