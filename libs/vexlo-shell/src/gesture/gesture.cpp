#include "vexlo_shell/gesture/gesture.hpp"
#include "quarn_contract/random.hpp"
#include "vexlo_shell/gesture/check.hpp"
#include "vexlo_shell/gesture/spec.hpp"
#include "vexlo_shell/nav.hpp"
#include "vexlo_shell/nav_guard.hpp"

#include "quarn_json/ascii.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace vexlo_shell::gesture {
namespace {

bool base64url_char(char c) {
    return quarn_json::ascii::is_alnum(c) || c == '-' || c == '_';
}

} // namespace

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        return "done";
    case Outcome::Cancelled:
        return "cancelled";
    case Outcome::Failed:
        return "failed";
    }
    return "failed";
}

quarn_json::Value Report::to_value() const {
    quarn_json::Object o;
    o["outcome"] = outcome_name(outcome);
    if (paths) {
        quarn_json::Array list;
        for (const auto& p : *paths)
            list.emplace_back(p);
        o["paths"] = std::move(list);
    }
    if (choice) o["choice"] = *choice;
    if (error) o["error"] = *error;
    return o;
}

quarn_json::Value envelope_err(std::string_view message, std::string_view code) {
    quarn_json::Object o;
    o["ok"] = false;
    o["error"] = message;
    o["code"] = code;
    return o;
}

std::expected<GestureTicket, std::string> GestureTicket::parse(std::string_view text) {
    if (text.size() != 22 || !std::all_of(text.begin(), text.end(), base64url_char))
        return std::unexpected(std::string(kTicketError));
    return GestureTicket(std::string(text));
}

Ledger::Ledger() : seen_(16, Hash{}) {
    std::array<unsigned char, 16> seed{};
    quarn_contract::random::fill(seed);
    seen_ = std::unordered_set<std::string, Hash>(16, Hash{std::string(seed.begin(), seed.end())});
}

std::size_t Ledger::Hash::operator()(const std::string& s) const {
    return std::hash<std::string>{}(seed + s);
}

bool Ledger::first_use(const GestureTicket& ticket) {
    std::lock_guard lock(mutex_);
    return seen_.insert(ticket.text()).second;
}

std::expected<Planned, quarn_json::Value> NotWired::begin(const std::string& channel,
                                                          const quarn_json::Array&) {
    return std::unexpected(
        envelope_err(channel + ": " + std::string(kNoGestureService), "native_required"));
}

quarn_json::Value NotWired::complete(const GestureTicket&, const Report&) {
    return envelope_err(kNoGestureService, "native_required");
}

namespace spec {

std::string ConfirmSpec::text() const {
    if (!detail || detail->empty()) return message;
    return message + "\n\n" + *detail;
}

std::optional<std::string> path_refusal(std::string_view path) {
    if (path.starts_with("\\\\") || path.starts_with("//") ||
        path.find('\0') != std::string_view::npos)
        return "network and device paths are refused";
    if (path.empty() || path.front() != '/') return "path must be absolute";
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return "path may not contain . or ..";
        at = end + 1;
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> default_name_refusal(const DialogSpec& d) {
    if (!d.defaultName) return std::nullopt;
    const std::string& n = *d.defaultName;
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\:") != std::string::npos)
        return "a default file name may not carry a path";
    return std::nullopt;
}

std::expected<std::string, std::string> text_key(const quarn_json::Value& spec,
                                                 std::string_view key, std::string_view refusal) {
    const auto* o = spec.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return std::unexpected(std::string(refusal));
    return std::string(v->as_string());
}

} // namespace

std::expected<Gesture, std::string> check(Kind kind, const quarn_json::Value& spec) {
    switch (kind) {
    case Kind::PickFolder:
    case Kind::PickFile:
    case Kind::SaveFile: {
        auto d = quarn_json::from_value<DialogSpec>(spec);
        if (!d) return std::unexpected("bad dialog spec: " + d.error().display());
        if (auto r = default_name_refusal(*d)) return std::unexpected(*r);
        if (kind == Kind::PickFolder) return PickFolder{std::move(*d)};
        if (kind == Kind::PickFile) return PickFile{std::move(*d)};
        return SaveFile{std::move(*d)};
    }
    case Kind::Confirm: {
        auto c = quarn_json::from_value<ConfirmSpec>(spec);
        if (!c) return std::unexpected("bad confirm spec: " + c.error().display());
        if (c->buttons.size() != 2)
            return std::unexpected(
                std::string("confirm needs exactly two buttons (cancel, accept)"));
        if (c->secure && c->buttons[0] == c->buttons[1])
            return std::unexpected(
                std::string("a security confirm needs distinct cancel and accept labels"));
        return Confirm{std::move(*c)};
    }
    case Kind::Reveal:
    case Kind::Drag: {
        auto path = text_key(spec, "path", "spec has no path");
        if (!path) return std::unexpected(path.error());
        if (auto r = path_refusal(*path)) return std::unexpected(*r);
        if (kind == Kind::Reveal) return Reveal{std::move(*path)};
        return Drag{std::move(*path)};
    }
    case Kind::OpenUrl: {
        auto url = text_key(spec, "url", "open-url spec has no url");
        if (!url) return std::unexpected(url.error());
        if (!nav::external_url_allowed(*url))
            return std::unexpected(std::string(nav::kExternalRefused));
        return OpenUrl{std::move(*url)};
    }
    case Kind::Relaunch:
        return Relaunch{};
    case Kind::QuitInstall:
        return std::unexpected(std::string("this shell has no updater to install with"));
    }
    return std::unexpected(std::string("unknown gesture kind"));
}

} // namespace spec

namespace check {

Ran run(GestureRedeemer& redeemer, spec::GesturePerformer& performer, Ledger& ledger,
        std::span<const std::string> table, const std::string& channel,
        const quarn_json::Array& args) {
    if (std::find(table.begin(), table.end(), channel) == table.end())
        return {envelope_err(channel + ": not a gesture channel", "bad_request"), false};
    auto planned = redeemer.begin(channel, args);
    if (!planned) return {std::move(planned.error()), false};
    if (!ledger.first_use(planned->ticket))
        return {envelope_err(channel + ": gesture ticket already used", "gesture_spent"), false};
    auto checked = spec::check(planned->kind, planned->spec);
    Report report = checked ? performer.perform(*checked) : Report::failed(checked.error());
    quarn_json::Value envelope = redeemer.complete(planned->ticket, report);
    const auto* o = envelope.if_object();
    const auto* ok = o ? o->if_contains("ok") : nullptr;
    const bool relaunch = planned->kind == Kind::Relaunch && report.outcome == Outcome::Done &&
                          ok && ok->is_bool() && ok->as_bool();
    return {std::move(envelope), relaunch};
}

} // namespace check

std::shared_ptr<GestureService> GestureService::of(std::shared_ptr<GestureRedeemer> redeemer,
                                                   std::vector<std::string> table,
                                                   std::string drag_icon) {
    auto s = std::make_shared<GestureService>();
    s->redeemer_ = redeemer ? std::move(redeemer) : std::make_shared<NotWired>();
    s->table_ = std::move(table);
    s->drag_icon_ = std::move(drag_icon);
    return s;
}

} // namespace vexlo_shell::gesture
