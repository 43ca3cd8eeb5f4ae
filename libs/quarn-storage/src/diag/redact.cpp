// The patterns are written for RE2, whose \s, \d, \w and \b are ASCII-only and whose (?i) folds
// Unicode (so that [a-z] would also match the Kelvin sign). Where a rule needs ASCII-only case
// folding the letters are spelled out as classes ([Uu][Ss]...), and where it needs Unicode white
// space the White_Space set is listed explicitly (QUARN_WS).
#include "quarn_storage/diag/redact.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/utf8.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quarn_storage::diag::redact {
namespace {

#define QUARN_WS                                                                                   \
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"    \
    "\\x{205F}\\x{3000}"

struct Rule {
    const char* pattern;
    const char* rewrite;
};

// Steps of redact_text, in order.
constexpr Rule kRules[] = {
    // WIN_USER: drive, separator (two reverse solidi as in JSON text, or one of \ and /), Users
    // in any ASCII case, separator, then the user name.
    {R"(([A-Za-z]:(?:\\\\|[\\/])[Uu][Ss][Ee][Rr][Ss](?:\\\\|[\\/]))[^\\/\r\n"']+)", "\\1<user>"},
    // NIX_USER
    {R"((/(?:[Hh][Oo][Mm][Ee]|[Uu][Ss][Ee][Rr][Ss])/)[^/\r\n"']+)", "\\1<user>"},
    // URL_QUERY: keep the address up to its first question mark.
    {"([Hh][Tt][Tt][Pp][Ss]?://[^" QUARN_WS "\"'<>]+?)\\?[^" QUARN_WS "\"'<>]+", "\\1?<redacted>"},
    // BEARER
    {"([Bb][Ee][Aa][Rr][Ee][Rr][" QUARN_WS "]+)[^" QUARN_WS "]+", "\\1<redacted>"},
    // SESSION
    {"([Xx]-[Qq][Uu][Aa][Rr][Nn]-[Ss][Ee][Ss][Ss][Ii][Oo][Nn][\"':" QUARN_WS "]+)[^" QUARN_WS "]+",
     "\\1<redacted>"},
    // BARE_KEY: made from kApiKeyPrefixes (see bare_key_pattern).
    {nullptr, "<redacted>"},
    // DOTTED_TOKEN
    {R"(\b[A-Za-z0-9_-]{40,}\.[A-Za-z0-9_-]{40,}\b)", "<redacted>"},
    // LONG_HEX: digests and the Core's own tokens (session, agent, device tokens are 64 hex
    // digits; approval ids 32).
    {R"([0-9A-Fa-f]{32,})", "<redacted>"},
};

// Random base64url identifiers (pairing codes, tickets: 22 characters) are told from words and
// names by mixing upper case, lower case and digits.
constexpr const char* kBase64UrlRun = R"([A-Za-z0-9_-]{22,})";

constexpr const char* kInlineContent =
    "(\"(?:prompt|lyrics|caption|note|filename|fileName|title)\"[" QUARN_WS "]*:[" QUARN_WS
    "]*)\"(?:[^\"\\\\]|\\\\[^\\n\\r\\x{2028}\\x{2029}])*\"";

#undef QUARN_WS

// \b(?:sk|pk)[-_][A-Za-z0-9_-]{8,}\b
std::string bare_key_pattern() {
    std::string alternatives;
    for (std::string_view prefix : kApiKeyPrefixes) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += prefix;
    }
    return "\\b(?:" + alternatives + ")[-_][A-Za-z0-9_-]{8,}\\b";
}

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

struct Compiled {
    std::vector<std::unique_ptr<RE2>> rules;
    std::unique_ptr<RE2> base64url;
    std::unique_ptr<RE2> inline_content;

    Compiled() {
        for (const Rule& r : kRules) {
            const std::string pattern = r.pattern != nullptr ? r.pattern : bare_key_pattern();
            rules.push_back(std::make_unique<RE2>(pattern, options()));
        }
        base64url = std::make_unique<RE2>(kBase64UrlRun, options());
        inline_content = std::make_unique<RE2>(kInlineContent, options());
        // A pattern that does not compile would let everything through unredacted.
        for (const auto& re : rules)
            require(*re);
        require(*base64url);
        require(*inline_content);
    }

    static void require(const RE2& re) {
        if (!re.ok()) {
            std::fprintf(stderr, "redaction pattern does not compile: %s\n", re.error().c_str());
            std::abort();
        }
    }
};

const Compiled& compiled() {
    static const Compiled c;
    return c;
}

bool looks_random(std::string_view run) {
    namespace ascii = quarn_json::ascii;
    const bool upper = std::any_of(run.begin(), run.end(), ascii::is_upper);
    const bool lower = std::any_of(run.begin(), run.end(), ascii::is_lower);
    const bool digit = std::any_of(run.begin(), run.end(), ascii::is_digit);
    return upper && lower && digit;
}

void redact_base64url_runs(std::string& text) {
    const RE2& re = *compiled().base64url;
    std::string out;
    re2::StringPiece match;
    std::size_t copied = 0; // text[0, copied) is already in `out`
    std::size_t pos = 0;
    while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
        const std::size_t end = start + match.size();
        if (looks_random(std::string_view(match.data(), match.size()))) {
            out.append(text, copied, start - copied);
            out.append("<redacted>");
            copied = end;
        }
        pos = end;
    }
    if (copied > 0) {
        out.append(text, copied);
        text = std::move(out);
    }
}

bool is_content_key(std::string_view key) {
    return std::find(kContentKeys.begin(), kContentKeys.end(), key) != kContentKeys.end();
}

} // namespace

std::string_view level_name(DiagLevel level) {
    return quarn_json::tag_of(level);
}

std::string redact_text(std::string_view text) {
    std::string out = quarn_storage::utf8::lossy(text);
    const Compiled& c = compiled();
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
        RE2::GlobalReplace(&out, *c.rules[i], kRules[i].rewrite);
    }
    redact_base64url_runs(out);
    return out;
}

quarn_json::Value redact_value(const quarn_json::Value& value, DiagLevel level) {
    switch (value.kind()) {
    case boost::json::kind::string: {
        std::string s = redact_text(std::string_view(value.get_string()));
        if (level != DiagLevel::Verbose) {
            RE2::GlobalReplace(&s, *compiled().inline_content, "\\1\"<omitted>\"");
        }
        return quarn_json::Value(boost::json::string_view(s));
    }
    case boost::json::kind::array: {
        quarn_json::Array out;
        out.reserve(value.get_array().size());
        for (const auto& e : value.get_array())
            out.push_back(redact_value(e, level));
        return out;
    }
    case boost::json::kind::object: {
        quarn_json::Object out;
        out.reserve(value.get_object().size());
        for (const auto& member : value.get_object()) {
            const std::string_view key = member.key();
            if (level != DiagLevel::Verbose && is_content_key(key)) {
                out.emplace(key, "<omitted>");
            } else {
                out.emplace(key, redact_value(member.value(), level));
            }
        }
        return out;
    }
    default:
        return value;
    }
}

} // namespace quarn_storage::diag::redact
