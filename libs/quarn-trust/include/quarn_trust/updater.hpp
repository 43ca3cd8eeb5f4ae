#pragma once
// The state of the desktop shell's updater as the renderer sees it ("update:get-status" and the
// "update:status" event): {"state": ...} plus one member for some states.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <string>

namespace quarn_trust::updater {

class UpdateStatus {
public:
    enum class State : std::uint8_t {
        Checking,
        Current,
        Available,   // + "version"
        Pending,     // + "version"
        Downloading, // + "percent"
        Ready,       // + "version"
        Error,       // + "error"
    };

    static UpdateStatus checking() { return UpdateStatus(State::Checking); }
    static UpdateStatus current() { return UpdateStatus(State::Current); }
    static UpdateStatus available(std::string version);
    static UpdateStatus pending(std::string version);
    static UpdateStatus downloading(std::uint32_t percent);
    static UpdateStatus ready(std::string version);
    static UpdateStatus error(std::string text);

    State state() const noexcept { return state_; }
    // The version, the error text, or empty.
    const std::string& text() const noexcept { return text_; }
    std::uint32_t percent() const noexcept { return percent_; }

    // "checking", "current", "available", ... as written under "state".
    static std::string_view state_word(State state);
    quarn_json::Value to_value() const;

    bool operator==(const UpdateStatus&) const = default;

private:
    explicit UpdateStatus(State s) : state_(s) {}
    State state_;
    std::string text_;
    std::uint32_t percent_ = 0;
};

} // namespace quarn_trust::updater
