#pragma once
// The shell's half of a native gesture: the kinds the broker plans, the report the shell sends
// back, the one-use ticket and the ledger of tickets begun, and the redeemer through which the
// shell reaches the broker. Nothing here touches the windowing toolkit.
#include "quarn_contract/gesture.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vexlo_shell::gesture {

// The kinds and their names are the contract's, which the Core's broker shares.
using Kind = quarn_contract::gesture::Kind;
using quarn_contract::gesture::kind_from_name;
using quarn_contract::gesture::kind_name;
using quarn_contract::gesture::kKindCount;

enum class Outcome : std::uint8_t { Done, Cancelled, Failed };
std::string_view outcome_name(Outcome outcome);

struct Report {
    Outcome outcome = Outcome::Cancelled;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::uint32_t> choice;
    std::optional<std::string> error;

    static Report done() { return {Outcome::Done, {}, {}, {}}; }
    static Report cancelled() { return {Outcome::Cancelled, {}, {}, {}}; }
    static Report failed(std::string text) { return {Outcome::Failed, {}, {}, std::move(text)}; }
    // {"outcome", then "paths", "choice", "error" when present}
    quarn_json::Value to_value() const;
    friend bool operator==(const Report&, const Report&) = default;
};

// {"ok":false,"error":message,"code":code}
quarn_json::Value envelope_err(std::string_view message, std::string_view code);

inline constexpr std::string_view kTicketError = "gesture ticket is not 16 bytes base64url";

// 16 random bytes in unpadded base64url: exactly 22 characters of that alphabet.
class GestureTicket {
public:
    static std::expected<GestureTicket, std::string> parse(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit GestureTicket(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Tickets this shell has begun performing; it only grows. The hash is seeded at random so a
// broker cannot choose tickets that collide.
class Ledger {
public:
    Ledger();
    // True when the ticket was not recorded before (it is recorded now).
    bool first_use(const GestureTicket& ticket);

private:
    struct Hash {
        std::string seed;
        std::size_t operator()(const std::string& s) const;
    };
    std::mutex mutex_;
    std::unordered_set<std::string, Hash> seen_;
};

// What the broker planned for one gesture.
struct Planned {
    GestureTicket ticket;
    Kind kind;
    quarn_json::Value spec;
};

// The broker as the shell sees it. `begin` either plans (ticket, kind, spec) or answers a finished
// error envelope; `complete` redeems the ticket with the report and answers the channel's reply.
// Both block the calling gesture worker.
class GestureRedeemer {
public:
    virtual ~GestureRedeemer() = default;
    virtual std::expected<Planned, quarn_json::Value> begin(const std::string& channel,
                                                            const quarn_json::Array& args) = 0;
    virtual quarn_json::Value complete(const GestureTicket& ticket, const Report& report) = 0;
};

inline constexpr std::string_view kNoGestureService = "Core has no gesture service yet";

// The redeemer while there is no Core to plan gestures.
class NotWired final : public GestureRedeemer {
public:
    std::expected<Planned, quarn_json::Value> begin(const std::string& channel,
                                                    const quarn_json::Array& args) override;
    quarn_json::Value complete(const GestureTicket& ticket, const Report& report) override;
};

} // namespace vexlo_shell::gesture
