#include "vexlo_protocol/manifest.hpp"

#include "vexlo_protocol/path.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/value_codecs.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/read_file.hpp"

#include <regex>

namespace vexlo_protocol::manifest {

quarn_json::Value to_value(const VexloPlugin& plugin) {
    return quarn_json::to_value(plugin);
}

std::string to_pretty_text(const VexloPlugin& plugin) {
    return quarn_json::to_string_pretty(to_value(plugin));
}

} // namespace vexlo_protocol::manifest

namespace vexlo_protocol::manifest::error {

std::string debug_quoted(std::string_view text) {
    std::string out;
    quarn_json::append_debug_string(out, text);
    return out;
}

std::string debug_schema(const std::optional<std::string>& schema) {
    if (!schema) return "None";
    return "Some(" + debug_quoted(*schema) + ")";
}

std::string joined(const std::vector<VexloRefusal>& refusals) {
    std::string out;
    for (const auto& r : refusals) {
        if (!out.empty()) out += "; ";
        out += r.text();
    }
    return out;
}

VexloRefusal VexloRefusal::unreadable(std::string detail) {
    return {Kind::Unreadable, std::move(detail), {}, {}};
}
VexloRefusal VexloRefusal::malformed(std::string detail) {
    return {Kind::Malformed, std::move(detail), {}, {}};
}
VexloRefusal VexloRefusal::bad_run_advert(std::string member, std::string reason) {
    return {Kind::BadRunAdvert, std::move(member), std::move(reason), {}};
}

std::string VexloRefusal::text() const {
    switch (kind) {
    case Kind::Unreadable:
        return "cannot read the file: " + a;
    case Kind::Malformed:
        return "not a valid manifest: " + a;
    case Kind::BadId:
        return "id " + a +
               " is not a reverse-DNS app id (letters, digits, '.', '_', '+', '-'; no \"..\")";
    case Kind::BadName:
        return "name must be 1-64 printable characters";
    case Kind::BadVersion:
        return "version " + a + " is not a SemVer string";
    case Kind::Unsupported:
        return a + " " + b + " is not supported (this app speaks " + c + ")";
    case Kind::LaunchPathNotAbsolute:
        return "launch.path " + a + " must be an absolute path";
    case Kind::ReadyTimeoutOutOfRange:
        return "launch.readyTimeoutMs " + a + " is outside 1000-30000";
    case Kind::BadIpc:
        return "ipc must be {transport: \"http-loopback\", basePath: \"/v1/vexlo\"}";
    case Kind::BadVerbName:
        return "verb name " + a + " must look like \"noun.action\" (lowercase letters and dots)";
    case Kind::UndefinedVerb:
        return "verb " + a + " v" + b + " is not defined by vexlo-plugin/1";
    case Kind::BadIconPath:
        return "icon " + b + " " + a + " must be a ." + b + " file inside the app folder";
    case Kind::BadSignatureAlg:
        return "signature alg " + a + " is not ed25519";
    case Kind::BadRunAdvert:
        return "run advert " + a + " is invalid: " + b;
    }
    return {};
}

std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error) {
    // A manifest or a run advert is a few kilobytes; a larger file is unreadable, unread.
    constexpr std::size_t kMaxTextBytes = 1 << 20;
    auto read = quarn_storage::read_document(path, kMaxTextBytes);
    if (!read) {
        error = read.error().message();
        return std::nullopt;
    }
    std::string out = std::move(*read);
    if (!quarn_json::utf8::is_valid(out)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return out;
}

} // namespace vexlo_protocol::manifest::error

namespace vexlo_protocol::manifest::check {

using error::VexloRefusal;
using Kind = VexloRefusal::Kind;

namespace {

const std::regex& SEMVER() {
    static const std::regex pattern(
        R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
    return pattern;
}
const std::regex& VERB_NAME() {
    static const std::regex pattern(R"(^[a-z]+(\.[a-z]+)+$)");
    return pattern;
}

// 1 to 64 characters, none of them hidden by the one rule of names (quarn_contract::names::
// is_hidden: controls, bidirectional and zero-width characters, separators, tags); ill-formed
// text is not printable.
bool printable_name(std::string_view name) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = quarn_json::utf8::decode_at(name, i);
        if (!c.valid) return false;
        if (quarn_contract::names::is_hidden(c.value)) return false;
        i += c.length;
        ++count;
    }
    return count >= 1 && count <= 64;
}

bool ends_with_ext(std::string_view path, std::string_view ext) {
    if (path.size() < ext.size()) return false;
    auto tail = path.substr(path.size() - ext.size());
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

void check_verb(std::vector<VexloRefusal>& out, const std::string& verb, std::uint32_t v) {
    if (!std::regex_match(verb, VERB_NAME())) {
        out.push_back({Kind::BadVerbName, error::debug_quoted(verb), {}, {}});
        return;
    }
    if (!(is_known_verb(verb) && v == 1))
        out.push_back({Kind::UndefinedVerb, error::debug_quoted(verb), std::to_string(v), {}});
}

} // namespace

bool is_known_verb(std::string_view verb) {
    return verb == "track.open" || verb == "analysis.result";
}

bool is_vexlo_id(std::string_view text) {
    return path::is_safe_segment(text) && text.find('.') != std::string_view::npos &&
           text.back() != '.';
}

bool is_absolute_local_path(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.size() >= 3 && letter(text[0]) && text[1] == ':' &&
        (text[2] == '\\' || text[2] == '/'))
        return true;
    return text[0] == '/' && (text.size() == 1 || text[1] != '/');
}

std::vector<VexloRefusal> plugin_refusals(const VexloPlugin& p) {
    std::vector<VexloRefusal> out;
    if (!is_vexlo_id(p.id)) out.push_back({Kind::BadId, error::debug_quoted(p.id), {}, {}});
    if (!printable_name(p.name)) out.push_back({Kind::BadName, {}, {}, {}});
    if (!std::regex_match(p.version, SEMVER()))
        out.push_back({Kind::BadVersion, error::debug_quoted(p.version), {}, {}});
    if (p.api_version != 1)
        out.push_back({Kind::Unsupported, "apiVersion", std::to_string(p.api_version), "1"});
    if (p.core_api != "v1")
        out.push_back({Kind::Unsupported, "coreApi", error::debug_quoted(p.core_api),
                       error::debug_quoted("v1")});
    if (!path::is_safe_rel_path(p.icon.png) || !ends_with_ext(p.icon.png, ".png"))
        out.push_back({Kind::BadIconPath, error::debug_quoted(p.icon.png), "png", {}});
    if (p.icon.svg && (!path::is_safe_rel_path(*p.icon.svg) || !ends_with_ext(*p.icon.svg, ".svg")))
        out.push_back({Kind::BadIconPath, error::debug_quoted(*p.icon.svg), "svg", {}});
    if (!is_absolute_local_path(p.launch.path))
        out.push_back({Kind::LaunchPathNotAbsolute, error::debug_quoted(p.launch.path), {}, {}});
    if (p.launch.ready_timeout_ms < 1000 || p.launch.ready_timeout_ms > 30000)
        out.push_back(
            {Kind::ReadyTimeoutOutOfRange, std::to_string(p.launch.ready_timeout_ms), {}, {}});
    if (p.ipc.transport != "http-loopback" || p.ipc.base_path != "/v1/vexlo")
        out.push_back({Kind::BadIpc, {}, {}, {}});
    for (const auto& offer : p.verbs.offers)
        check_verb(out, offer.verb, offer.v);
    for (const auto& accept : p.verbs.accepts)
        check_verb(out, accept.verb, accept.v);
    if (p.signature && p.signature->alg != "ed25519")
        out.push_back({Kind::BadSignatureAlg, error::debug_quoted(p.signature->alg), {}, {}});
    return out;
}

error::VexloOutcome<VexloPlugin> parse_vexlo_plugin(std::string_view text) {
    auto decoded = error::decode<VexloPlugin>(text, kSchema);
    if (auto* outcome = std::get_if<error::VexloOutcome<VexloPlugin>>(&decoded))
        return std::move(*outcome);
    auto& plugin = std::get<VexloPlugin>(decoded);
    auto refusals = plugin_refusals(plugin);
    if (!refusals.empty()) return error::Refused{std::move(refusals)};
    return error::Valid<VexloPlugin>{std::move(plugin)};
}

error::VexloOutcome<VexloPlugin> read_vexlo_plugin(const std::filesystem::path& path) {
    std::string problem;
    auto text = error::read_text(path, problem);
    if (!text) return error::Refused{{VexloRefusal::unreadable(problem)}};
    return parse_vexlo_plugin(*text);
}

} // namespace vexlo_protocol::manifest::check
