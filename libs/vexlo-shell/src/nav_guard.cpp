#include "vexlo_shell/nav_guard.hpp"

#include "quarn_json/ascii.hpp"
#include "vexlo_shell/profile.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>

namespace vexlo_shell::nav {
namespace {

using quarn_json::ascii::lowercase;

} // namespace

bool is_app_url(std::string_view url, bool dev) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_scheme()) return false;
    const std::string scheme = lowercase(parsed->scheme());
    const std::string host =
        parsed->has_authority() ? lowercase(parsed->encoded_host()) : std::string();
    if (scheme == "wevo" && host == "localhost") return true;
    if ((scheme == "http" || scheme == "https") && host == "wevo.localhost") return true;
    if (dev && scheme == "http" && host == "localhost" && parsed->has_port() &&
        parsed->port() == "5173")
        return true;
    return false;
}

bool external_url_allowed(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    return parsed && lowercase(parsed->scheme()) == "https";
}

bool carries_override(const app::AppDescriptor& app, std::string_view url) {
    return !override_pairs(app, url).empty();
}

std::vector<std::string> override_pairs(const app::AppDescriptor& app, std::string_view url) {
    std::vector<std::string> out;
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return out;
    for (const auto& p : parsed->params()) {
        if (p.key != app.core_url_param && p.key != app.core_error_param) continue;
        out.push_back(std::string(p.key) + "=" + std::string(p.has_value ? p.value : ""));
    }
    return out;
}

Guard::Decision Guard::decide(std::string_view url) {
    if (!is_app_url(url, false)) return {Verdict::Refuse, {}};
    std::lock_guard lock(mutex_);
    if (carries_override(*app_, url)) {
        // Only the shell's own redirect may hand the page another Core address: a link that
        // carries the key itself could send the session token to any port.
        // The web view may re-encode the address, so the issued override is matched by its
        // decoded key and value.
        const auto pairs = override_pairs(*app_, url);
        if (pairs.size() != 1) return {Verdict::Refuse, {}};
        auto it = issued_.find(pairs.front());
        if (it == issued_.end()) return {Verdict::Refuse, {}};
        issued_.erase(it);
        return {Verdict::Allow, {}};
    }
    if (auto to = gate_.redirect(url)) {
        for (auto& pair : override_pairs(*app_, *to))
            issued_.insert(std::move(pair));
        return {Verdict::Redirect, std::move(*to)};
    }
    return {Verdict::Allow, {}};
}

} // namespace vexlo_shell::nav

namespace vexlo_shell::window {

std::string canvas_script(std::uint32_t packed) {
    const auto r = packed & 0xFF, g = (packed >> 8) & 0xFF, b = (packed >> 16) & 0xFF;
    return "(() => { const s = new CSSStyleSheet(); s.replaceSync('html { background-color: rgb(" +
           std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) +
           "); }'); document.adoptedStyleSheets = [...document.adoptedStyleSheets, s]; })();";
}

bool offscreen_for(const std::vector<std::string>& args, const char* variable_value) {
    if (variable_value == nullptr || std::string_view(variable_value) != "1") return false;
    auto value = profile::arg_value(args);
    return value && value->has_value();
}

bool offscreen_now(std::string_view, std::string_view variable) {
    return offscreen_for(shell::process_args(), std::getenv(std::string(variable).c_str()));
}

} // namespace vexlo_shell::window
