#pragma once
// The shell's in-process road to the Core's gesture broker: the redeemer that begins and
// completes gestures by direct calls (no HTTP, no shell secret), and the hand-over of files
// dropped on the window to the broker's drop box.
//
// The broker itself lives in the Core (quarn_core::wiring::gesture); `broker::Gestures` and
// `broker::GestureSession` are the shape the shell relies on, and `broker::of_core` fits the one
// to the other.
#include "vexlo_shell/gesture/gesture.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::wiring::gesture {
class Gestures;
}
namespace quarn_desktop_lib::embedded_core::host {
class Gestures;
}

namespace quarn_desktop_lib::embedded_core::broker {

// A planned gesture as the broker writes it: the ticket text, the kind's name and its `spec`
// value (what the gesture asks for).
struct Begin {
    std::string ticket;
    std::string kind;
    quarn_json::Value spec;
};

class GestureSession {
public:
    virtual ~GestureSession() = default;
    // The plan, or a finished reply envelope when the broker refuses.
    virtual boost::asio::awaitable<std::expected<Begin, quarn_json::Value>>
    begin(std::string channel, quarn_json::Array args) = 0;
    // Redeems the ticket once with the shell's report; the channel's reply envelope.
    virtual boost::asio::awaitable<quarn_json::Value> complete(std::string ticket,
                                                               quarn_json::Value report) = 0;
};

class Gestures {
public:
    virtual ~Gestures() = default;
    // A new session allowing these kinds; tickets of earlier sessions are forgotten.
    virtual std::shared_ptr<GestureSession> open_session(std::vector<std::string> kinds) = 0;
    // Replaces the drop box's batch (an empty list empties it); the number staged.
    virtual std::size_t stage_drop(std::vector<std::string> paths) = 0;
};

// The Core's gesture broker as the shell sees it: kind names instead of kind values, and the
// broker's own sessions behind them.
std::shared_ptr<Gestures>
of_core(std::shared_ptr<quarn_core::wiring::gesture::Gestures> core_gestures);

// The Core host's slot for the broker handle: present while the Core runs.
struct GestureSlot {
    std::mutex mutex;
    std::shared_ptr<Gestures> handle;
};

} // namespace quarn_desktop_lib::embedded_core::broker

namespace quarn_desktop_lib::embedded_core::in_process_gestures {

class InProcess final : public vexlo_shell::gesture::GestureRedeemer {
public:
    explicit InProcess(std::shared_ptr<broker::GestureSession> session)
        : session_(std::move(session)) {}
    std::expected<vexlo_shell::gesture::Planned, quarn_json::Value>
    begin(const std::string& channel, const quarn_json::Array& args) override;
    quarn_json::Value complete(const vexlo_shell::gesture::GestureTicket& ticket,
                               const vexlo_shell::gesture::Report& report) override;

private:
    std::shared_ptr<broker::GestureSession> session_;
};

// The Core channels whose work needs a native gesture, the broker's channel table in its order:
// the list handed to the shell's gesture service.
std::vector<std::string> channels();

// Puts the started Core's broker in the slot (nothing without a Core or a broker).
void fill(broker::GestureSlot& slot, const std::shared_ptr<host::Gestures>& core_gestures);

// A session over the running Core's broker allowing all nine kinds, or none without a Core.
std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> gesture_redeemer(broker::GestureSlot& slot);

} // namespace quarn_desktop_lib::embedded_core::in_process_gestures

namespace quarn_desktop_lib::embedded_core::dropped_files {
// The number of paths the broker staged, or none (the paths are discarded) without a Core.
std::optional<std::size_t> stage_drop(broker::GestureSlot& slot, std::vector<std::string> paths);
} // namespace quarn_desktop_lib::embedded_core::dropped_files
