#include "vexlo_shell/core_gate.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"

#include <vector>

namespace vexlo_shell::core_gate {
namespace {

std::string json_literal(std::string_view text) {
    std::string out;
    quarn_json::append_string(out, text);
    return out;
}

using quarn_json::ascii::hex_value;

} // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (quarn_json::ascii::is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            quarn_json::ascii::append_hex(out, static_cast<unsigned char>(ch),
                                          quarn_json::ascii::HexCase::Upper);
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Outcome outcome(const core_start::CoreInfo& given, const core_start::CoreInfo& core) {
    if (core.error) return Failed{*core.error};
    if (given.token && core.token && *given.token == *core.token && core.url) {
        if (given.url && *given.url == *core.url) return Ready{};
        return Moved{*core.url};
    }
    return Failed{std::string(kNotAtGivenAddress)};
}

CoreGate::CoreGate(const app::AppDescriptor& app) : app_(&app), cell_(std::make_shared<Cell>()) {}

void CoreGate::settle(const core_start::CoreInfo& given, const core_start::CoreInfo& core) {
    auto result = outcome(given, core);
    std::lock_guard lock(cell_->mutex);
    if (!cell_->outcome) cell_->outcome = std::move(result);
}

std::optional<Outcome> CoreGate::settled() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->outcome;
}

std::optional<std::string> CoreGate::redirect(std::string_view url) const {
    const auto state = settled();
    if (!state || std::holds_alternative<Ready>(*state)) return std::nullopt;
    std::string_view param;
    std::string value;
    if (const auto* moved = std::get_if<Moved>(&*state)) {
        param = app_->core_url_param;
        value = moved->url;
    } else {
        param = app_->core_error_param;
        value = std::get<Failed>(*state).text;
    }
    // Split off the fragment, then the query.
    const auto hash = url.find('#');
    const std::string_view before_hash = url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    const auto qmark = before_hash.find('?');
    const std::string_view base = before_hash.substr(0, qmark);
    const std::string_view query =
        qmark == std::string_view::npos ? std::string_view() : before_hash.substr(qmark + 1);
    // A URL that already carries an override is never redirected again.
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::string name = form_decode(pair.substr(0, pair.find('=')));
        if (!pair.empty() && (name == app_->core_error_param || name == app_->core_url_param))
            return std::nullopt;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    std::string out(base);
    out += '?';
    if (!query.empty()) {
        out += query;
        out += '&';
    }
    out += form_encode(param);
    out += '=';
    out += form_encode(value);
    out += fragment;
    return out;
}

std::string init_script(const app::AppDescriptor& app, const core_start::CoreInfo& given) {
    std::string info = given.to_json();
    std::string escaped;
    for (char c : info) {
        if (c == '<')
            escaped += "\\u003c";
        else
            escaped += c;
    }
    const std::string err = json_literal(app.core_error_param);
    const std::string moved = json_literal(app.core_url_param);
    const std::string global = json_literal(app.core_global);
    std::string s;
    s += "(() => { const q = new URLSearchParams(location.search); const error = q.get(";
    s += err;
    s += "); const moved = q.get(";
    s += moved;
    s += "); let info = ";
    s += escaped;
    s += "; if (error !== null) { info = { url: null, token: null, error }; } else if (moved !== "
         "null) { info = /^http:\\/\\/127\\.0\\.0\\.1:[0-9]{1,5}$/.test(moved) ? { ...info, url: "
         "moved } : { url: null, token: null, error: 'Core address refused' }; } if (error !== "
         "null || moved !== null) { q.delete(";
    s += err;
    s += "); q.delete(";
    s += moved;
    s += "); const s = q.toString(); history.replaceState(history.state, '', location.pathname + "
         "(s ? '?' + s : '') + location.hash); } Object.defineProperty(window, ";
    s += global;
    s += ", { value: Object.freeze(info), writable: false, configurable: false }); })();";
    return s;
}

} // namespace vexlo_shell::core_gate
