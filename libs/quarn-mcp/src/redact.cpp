#include "quarn_mcp/redact.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <array>

namespace quarn_mcp::redact {

namespace {

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        if (cp.valid && quarn_contract::unicode::is_white_space(cp.value)) return true;
        i += cp.valid ? cp.length : 1;
    }
    return false;
}

// Published prefixes of credential kinds: OpenAI secret keys, Stripe live and test secret keys
// and live restricted keys, GitHub classic, OAuth and fine-grained tokens, Slack bot and user
// tokens, AWS access key ids, Google API keys, Replicate and Hugging Face tokens, legacy Mailgun
// keys.
constexpr std::array<std::string_view, 14> kTokenPrefixes{
    "sk-",   "sk_live_", "sk_test_", "rk_live_", "ghp_", "gho_", "github_pat_",
    "xoxb-", "xoxp-",    "AKIA",     "AIza",     "r8_",  "hf_",  "key-"};

} // namespace

bool looks_like_secret(std::string_view text) {
    const std::string_view t = quarn_contract::unicode::trim_white_space(text);
    if (t.size() >= 8 && (quarn_json::ascii::istarts_with(t, "bearer ") ||
                          quarn_json::ascii::istarts_with(t, "basic ")))
        return true;
    if (t.find("-----BEGIN") != std::string_view::npos &&
        t.find("PRIVATE KEY") != std::string_view::npos)
        return true;
    if (t.size() >= 20 && !has_white_space(t))
        for (auto prefix : kTokenPrefixes)
            if (t.starts_with(prefix)) return true;
    return false;
}

bool is_secret_key(std::string_view key) {
    std::string folded;
    for (char c : key)
        if (quarn_json::ascii::is_alnum(c))
            folded.push_back(static_cast<char>(quarn_json::ascii::to_lower(c)));
    static constexpr std::array<std::string_view, 11> kWords{
        "apikey",     "secret", "password",   "passwd", "token",     "authorization",
        "credential", "cookie", "privatekey", "bearer", "sessionkey"};
    for (auto w : kWords)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

std::string redact_text(std::string_view text, const std::vector<std::string>& secrets) {
    if (looks_like_secret(text)) return std::string(kRedacted);
    std::string out(text);
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        std::string next;
        std::size_t from = 0;
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
            next.append(out, from, at - from);
            next += kRedacted;
            from = at + secret.size();
        }
        if (from == 0) continue;
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

quarn_json::Value redact(const quarn_json::Value& value, const std::vector<std::string>& secrets) {
    switch (value.kind()) {
    case boost::json::kind::string:
        return quarn_json::Value(redact_text(value.get_string(), secrets));
    case boost::json::kind::array: {
        quarn_json::Array out;
        out.reserve(value.get_array().size());
        for (const auto& e : value.get_array())
            out.push_back(redact(e, secrets));
        return out;
    }
    case boost::json::kind::object: {
        quarn_json::Object out;
        out.reserve(value.get_object().size());
        for (const auto& kv : value.get_object()) {
            const auto& v = kv.value();
            const bool hide =
                is_secret_key(kv.key()) &&
                ((v.is_string() && !v.get_string().empty()) || v.is_array() || v.is_object());
            out.emplace(kv.key(), hide ? quarn_json::Value(kRedacted) : redact(v, secrets));
        }
        return out;
    }
    default:
        return value;
    }
}

} // namespace quarn_mcp::redact
