// URLs are read with Boost.URL (RFC 3986) and brought into the WHATWG URL Standard's form where
// the two differ in ways that matter here: lower-case scheme and host, the default port dropped,
// dot segments (also percent-encoded ones) resolved as the Standard resolves them. Anything the
// RFC parser refuses is refused, which only ever makes the site check stricter.
#include "quarn_storage/feedback.hpp"

#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#ifndef QUARN_BUILTIN_FEEDBACK_SITE
#error "QUARN_BUILTIN_FEEDBACK_SITE must be defined by the build"
#endif

namespace quarn_storage::feedback {
namespace {

namespace ascii = quarn_json::ascii;

constexpr std::array<std::string_view, 3> kKindNames{"bug", "feature", "question"};
constexpr std::array<std::string_view, 5> kOsNames{"windows-11", "windows-10", "macos", "linux",
                                                   "other"};
constexpr std::size_t kMaxSystemLine = 200;

const RE2& version_re() {
    static const RE2 re("^[0-9A-Za-z][0-9A-Za-z.+-]{0,39}$");
    return re;
}
const RE2& diag_ref_re() {
    static const RE2 re("^diag-[0-9a-f]{6,16}$");
    return re;
}
const RE2& system_re() {
    static const RE2 re("^[A-Za-z0-9][A-Za-z0-9 ._(),/+:;@~-]{0,199}$");
    return re;
}

bool matches(const RE2& re, std::string_view text) {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// application/x-www-form-urlencoded bytes of one name or value.
void append_form_encoded(std::string& out, std::string_view text) {
    for (const char ch : text) {
        if (ascii::is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out.push_back(ch);
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            ascii::append_hex(out, static_cast<unsigned char>(ch), ascii::HexCase::Upper);
        }
    }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

// The parts of an absolute URL that the site check compares, in the Standard's form.
struct Canonical {
    std::string scheme;
    std::string host;                  // lower case; empty when there is none
    std::optional<std::uint16_t> port; // none for the scheme's default port
    bool has_user = false;             // a non-empty user name or password
    bool has_fragment = false;         // a non-empty fragment
    std::string path;                  // dot segments resolved
};

bool single_dot(std::string_view segment) {
    return segment == "." || ascii::lowercase(segment) == "%2e";
}

bool double_dot(std::string_view segment) {
    const std::string s = ascii::lowercase(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The Standard's path state for a special URL: "." and ".." segments (also percent-encoded)
// are resolved, and a trailing one leaves an empty last segment.
std::string standard_path(std::string_view encoded) {
    std::vector<std::string_view> in;
    if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
    while (true) {
        const std::size_t slash = encoded.find('/');
        in.push_back(encoded.substr(0, slash));
        if (slash == std::string_view::npos) break;
        encoded.remove_prefix(slash + 1);
    }
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool last = i + 1 == in.size();
        if (double_dot(in[i])) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (single_dot(in[i])) {
            if (last) out.emplace_back();
        } else {
            out.push_back(in[i]);
        }
    }
    std::string path;
    for (const auto& segment : out) {
        path.push_back('/');
        path.append(segment);
    }
    return path.empty() ? "/" : path;
}

// None where the Standard would refuse the URL (or the RFC parser did).
std::optional<Canonical> canonical(const boost::urls::url_view& u) {
    Canonical c;
    c.scheme = ascii::lowercase(u.scheme());
    if (is_special(c.scheme) && c.scheme != "file" &&
        (!u.has_authority() || u.encoded_host().empty()))
        return std::nullopt;
    c.host = ascii::lowercase(u.host());
    if (u.has_port() && !u.port().empty()) {
        const std::string_view digits = u.port();
        std::uint32_t value = 0;
        for (const char d : digits) {
            value = value * 10 + static_cast<std::uint32_t>(d - '0');
            if (value > 65535) return std::nullopt;
        }
        if (default_port(c.scheme) != value) c.port = static_cast<std::uint16_t>(value);
    }
    c.has_user = !u.encoded_user().empty() || (u.has_password() && !u.encoded_password().empty());
    c.has_fragment = u.has_fragment() && !u.encoded_fragment().empty();
    c.path = is_special(c.scheme) ? standard_path(u.encoded_path()) : std::string(u.encoded_path());
    return c;
}

std::optional<Canonical> canonical_text(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return canonical(*parsed);
}

const Canonical& feedback_site() {
    static const Canonical site = [] {
        auto c = canonical_text(builtin_feedback_site());
        // The build's value is checked by the tests; a broken one refuses every address.
        return c.value_or(Canonical{});
    }();
    return site;
}

} // namespace

std::string_view FeedbackError::display() const noexcept {
    switch (kind) {
    case Kind::UnknownKind:
        return "unknown feedback kind";
    case Kind::NotOfficialSite:
        return "feedback URL is not on the official site";
    case Kind::InvalidUrl:
        return "Invalid URL";
    }
    return {};
}

std::expected<FeedbackKind, FeedbackError> parse_kind(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<FeedbackKind>(i);
    return std::unexpected(FeedbackError{FeedbackError::Kind::UnknownKind});
}

std::string_view kind_name(FeedbackKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view os_name(FeedbackOs os) {
    return kOsNames[static_cast<std::size_t>(os)];
}

FeedbackOs os_label(std::string_view os_name, std::string_view os_version) {
    if (os_name == "darwin") return FeedbackOs::Macos;
    if (os_name == "linux") return FeedbackOs::Linux;
    if (os_name != "win32") return FeedbackOs::Other;
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t dot = os_version.find('.', start);
        pieces.push_back(os_version.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 3) return FeedbackOs::Windows10;
    const double build = quarn_contract::jsstr::js_number_from_str(pieces[2]);
    return build >= 22000 ? FeedbackOs::Windows11 : FeedbackOs::Windows10;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const quarn_json::utf8::CodePoint cp = quarn_json::utf8::decode_at(text, i);
        const std::string_view bytes = text.substr(i, cp.length);
        i += cp.length;
        if (cp.valid && quarn_contract::unicode::is_white_space(cp.value)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(bytes);
    }
    return out;
}

std::string system_line(const SystemLineInput& input) {
    std::vector<std::string> parts;
    if (input.os_name == "darwin") parts.emplace_back("Mac preview");
    std::string os = input.os_name == "win32"    ? "Windows"
                     : input.os_name == "linux"  ? "Linux"
                     : input.os_name == "darwin" ? "macOS"
                                                 : input.os_name;
    if (!input.os_version.empty()) os += " " + input.os_version;
    parts.push_back(std::move(os));
    parts.push_back(input.arch);
    if (input.cpu_model) {
        std::string cpu = collapse_whitespace(*input.cpu_model);
        if (!cpu.empty()) parts.push_back(std::move(cpu));
    }
    // Whole gibibytes, rounded half up; a value that is not a sensible size saturates like an
    // unsigned conversion (NaN and negatives to 0).
    const double gib = std::floor(input.memory_mib / 1024.0 + 0.5);
    std::uint64_t whole = 0;
    if (gib >= 18446744073709551616.0)
        whole = std::numeric_limits<std::uint64_t>::max();
    else if (gib > 0)
        whole = static_cast<std::uint64_t>(gib);
    parts.push_back(std::to_string(whole) + " GB RAM");
    parts.push_back(input.gpu_summary.empty() ? "GPU: none detected" : "GPU: " + input.gpu_summary);

    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += "; ";
        joined += parts[i];
    }
    static constexpr std::string_view kAllowedPunctuation = " ._(),/+:;@~-";
    std::string kept;
    for (const char ch : joined) {
        if (ascii::is_alnum(ch) || kAllowedPunctuation.find(ch) != std::string_view::npos)
            kept.push_back(ch);
    }
    std::string line = collapse_whitespace(kept);
    if (line.size() > kMaxSystemLine) line.resize(kMaxSystemLine); // ASCII only by now
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && line[lead] == ' ')
        ++lead;
    return line.substr(lead);
}

std::string_view builtin_feedback_site() {
    return QUARN_BUILTIN_FEEDBACK_SITE;
}

bool is_allowed_feedback_url(std::string_view text) {
    const auto c = canonical_text(text);
    if (!c) return false;
    const Canonical& site = feedback_site();
    return c->scheme == "https" && site.scheme == "https" && c->host == site.host &&
           c->port == site.port && !c->has_user && !c->has_fragment && c->path == "/feedback";
}

std::expected<std::string, FeedbackError> feedback_url(FeedbackKind kind,
                                                       const FeedbackContext& context,
                                                       std::optional<std::string_view> base) {
    const FeedbackError invalid{FeedbackError::Kind::InvalidUrl};
    auto parsed = boost::urls::parse_uri(base.value_or(builtin_feedback_site()));
    if (!parsed) return std::unexpected(invalid);
    const auto base_parts = canonical(*parsed);
    if (!base_parts) return std::unexpected(invalid);
    // A base with an opaque path ("mailto:x") cannot have "/feedback" resolved against it.
    if (!parsed->has_authority() && !parsed->encoded_path().starts_with("/"))
        return std::unexpected(invalid);

    boost::urls::url u(*parsed);
    u.set_scheme(base_parts->scheme);
    if (u.host_type() == boost::urls::host_type::name) u.set_host(base_parts->host);
    if (u.has_port() && !base_parts->port) u.remove_port();
    u.set_encoded_path("/feedback");
    u.remove_fragment();

    std::string query;
    const auto add = [&query](std::string_view name, std::string_view value) {
        if (!query.empty()) query.push_back('&');
        append_form_encoded(query, name);
        query.push_back('=');
        append_form_encoded(query, value);
    };
    add("type", kind_name(kind));
    if (matches(version_re(), context.version)) add("version", context.version);
    add("build", context.build == endpoints::BuildKind::Official ? "official" : "source");
    add("os", os_name(context.os));
    if (context.diagnostics_reference && matches(diag_ref_re(), *context.diagnostics_reference))
        add("diag", *context.diagnostics_reference);
    if (context.system_line && matches(system_re(), *context.system_line))
        add("sys", *context.system_line);
    u.set_encoded_query(query);

    std::string text(u.buffer());
    if (!is_allowed_feedback_url(text))
        return std::unexpected(FeedbackError{FeedbackError::Kind::NotOfficialSite});
    return text;
}

} // namespace quarn_storage::feedback
