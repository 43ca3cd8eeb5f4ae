#include "vexlo_shell/context.hpp"

#include "quarn_json/ascii.hpp"
#include "vexlo_shell/acl.hpp"
#include "vexlo_shell/nav.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vexlo_shell::context {

const Asset* find_asset(const Context& ctx, std::string_view key) {
    for (const auto& a : ctx.assets)
        if (a.key == key) return &a;
    return nullptr;
}

std::optional<std::string> asset_bytes(const Context& ctx, std::string_view key) {
    const Asset* a = find_asset(ctx, key);
    if (a == nullptr) return std::nullopt;
    std::string out(a->size, '\0');
    std::size_t out_size = out.size();
    const auto rc = BrotliDecoderDecompress(a->data.size(), a->data.data(), &out_size,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != a->size) return std::nullopt;
    return out;
}

std::string csp_for(const Context& ctx, std::string_view page_key) {
    std::string extra;
    auto add = [&](std::string_view h) {
        extra += ' ';
        extra += h;
    };
    for (auto h : ctx.script_hashes)
        add(h);
    for (const auto& p : ctx.page_hashes)
        if (p.page == page_key)
            for (auto h : p.hashes)
                add(h);
    std::string csp(ctx.csp);
    if (extra.empty()) return csp;
    // Append to the script-src directive, or add one when the policy has none.
    std::size_t at = 0;
    while (at <= csp.size()) {
        const auto end = std::min(csp.find(';', at), csp.size());
        std::string_view directive(csp.data() + at, end - at);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        if (directive.starts_with("script-src ") || directive == "script-src") {
            csp.insert(end, extra);
            return csp;
        }
        at = end + 1;
    }
    return csp + "; script-src" + extra;
}

std::string resolve_key(const Context& ctx, std::string_view path) {
    std::string p(path.empty() ? "/" : path);
    if (p.front() != '/') p.insert(p.begin(), '/');
    if (find_asset(ctx, p)) return p;
    if (find_asset(ctx, p + ".html")) return p + ".html";
    std::string dir = p.back() == '/' ? p + "index.html" : p + "/index.html";
    if (find_asset(ctx, dir)) return dir;
    return "/index.html";
}

} // namespace vexlo_shell::context

namespace vexlo_shell::acl {

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool allowed(const context::Context& ctx, std::string_view command, const Caller& caller) {
    for (const auto& g : ctx.grants) {
        if (g.command != command) continue;
        for (const auto& e : g.entries) {
            bool label = false;
            for (auto w : e.windows)
                label = label || glob_match(w, caller.window_label);
            for (auto w : e.webviews)
                label = label || glob_match(w, caller.webview_label);
            if (!label) continue;
            const bool origin = e.remote.empty() ? nav::is_app_url(caller.page_url)
                                                 : glob_match(e.remote, caller.page_url);
            if (origin) return true;
        }
        return false;
    }
    return false;
}

} // namespace vexlo_shell::acl

namespace vexlo_shell::nav {
namespace {

using quarn_json::ascii::istarts_with;

} // namespace

bool is_app_url(std::string_view url) {
    // Scheme and host compare case-insensitively, as a URL parser would normalise them.
    const std::string prefix =
        std::string(context::kAppScheme) + "://" + std::string(context::kAppHost);
    if (!istarts_with(url, prefix)) return false;
    const auto rest = url.substr(prefix.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool external_allowed(std::string_view url) {
    if (!istarts_with(url, "https://")) return false;
    const auto rest = url.substr(8);
    const auto end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, end);
    const auto host = authority.substr(
        authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (host.empty() || host.front() == ':') return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20) return false;
    return true;
}

} // namespace vexlo_shell::nav
