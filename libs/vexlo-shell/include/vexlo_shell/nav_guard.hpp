#pragma once
// The main window's navigation rules: which addresses are the application's own pages, which
// outside links the shell may open, and the guard that keeps the page on its own origin and lets
// a Core-address override through only when the shell itself issued it.
#include "vexlo_shell/core_gate.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo_shell::nav {

// On the parsed scheme and host: "wevo"+"localhost", "http"/"https"+"wevo.localhost"; with the
// development allowance also "http"+"localhost" on port 5173. An unparsable text is not one.
bool is_app_url(std::string_view url, bool dev);

// An absolute URL whose scheme (lower-cased by the parser) is exactly "https".
bool external_url_allowed(std::string_view text);

// Whether the URL's query carries either Core gate key.
bool carries_override(const app::AppDescriptor& app, std::string_view url);
// Each Core gate pair of the URL's query as decoded "key=value".
std::vector<std::string> override_pairs(const app::AppDescriptor& app, std::string_view url);

class Guard {
public:
    enum class Verdict { Refuse, Allow, Redirect };
    struct Decision {
        Verdict verdict;
        std::string to; // Redirect only
    };

    Guard(const app::AppDescriptor& app, core_gate::CoreGate gate)
        : app_(&app), gate_(std::move(gate)) {}

    // Refuse a non-app URL; redirect an app URL the gate corrects (the redirect is remembered as
    // issued); allow an app URL that carries an override only when it is an issued redirect,
    // which it then uses up; allow every other app URL.
    Decision decide(std::string_view url);

private:
    const app::AppDescriptor* app_;
    core_gate::CoreGate gate_;
    std::mutex mutex_;
    std::multiset<std::string> issued_;
};

} // namespace vexlo_shell::nav

namespace vexlo_shell::window {

// The second initialization script: paints the page background before the page has loaded.
// The colour is red in the low byte, green in the middle byte, blue in the high byte.
std::string canvas_script(std::uint32_t packed);

inline constexpr std::uint32_t kCanvasColour = 0x100B0C; // RGB (12, 11, 16)

// Off-screen test mode: a "--profile-dir" value among the arguments (the first, the program
// name, is skipped) and the variable set to exactly "1".
bool offscreen_for(const std::vector<std::string>& args, const char* variable_value);
// The same for this process; `slug` only names it in messages.
bool offscreen_now(std::string_view slug, std::string_view variable);

} // namespace vexlo_shell::window
