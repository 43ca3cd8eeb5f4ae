#pragma once
// The page's Core gate: the initialization script that publishes the frozen page global with the
// Core's url, token and error, and the gate that tells the main window's navigation handler to
// reload the page once with an override when the Core serves elsewhere or did not start.
#include "vexlo_shell/app.hpp"
#include "vexlo_shell/core_start.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexlo_shell::core_gate {

struct Ready {
    friend bool operator==(Ready, Ready) = default;
};
struct Moved {
    std::string url;
    friend bool operator==(const Moved&, const Moved&) = default;
};
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Ready, Moved, Failed>;

inline constexpr std::string_view kNotAtGivenAddress =
    "Core did not start at the address the page was given";

Outcome outcome(const core_start::CoreInfo& given, const core_start::CoreInfo& core);

class CoreGate {
public:
    explicit CoreGate(const app::AppDescriptor& app);
    // Stores the outcome when the gate is still unsettled; the first settle wins.
    void settle(const core_start::CoreInfo& given, const core_start::CoreInfo& core);
    std::optional<Outcome> settled() const;
    // The URL to navigate to instead of `url`, or nothing.
    std::optional<std::string> redirect(std::string_view url) const;

private:
    struct Cell {
        mutable std::mutex mutex;
        std::optional<Outcome> outcome;
    };
    const app::AppDescriptor* app_;
    std::shared_ptr<Cell> cell_;
};

// The page's initialization script for the CoreInfo given to the page.
std::string init_script(const app::AppDescriptor& app, const core_start::CoreInfo& given);

// application/x-www-form-urlencoded, as a page's URLSearchParams writes it.
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);

} // namespace vexlo_shell::core_gate
