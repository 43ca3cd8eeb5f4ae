#include "quarn_mcp/audit_redact.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace quarn_mcp::audit_redact {

namespace {

std::string_view without_separators(std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.remove_suffix(1);
    return s;
}

// Every occurrence of `needle`, ignoring ASCII case, by "~"; left to right, no overlap.
std::string replace_ignoring_case(std::string_view text, std::string_view needle) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= needle.size() &&
            quarn_json::ascii::iequals(text.substr(i, needle.size()), needle)) {
            out.push_back('~');
            i += needle.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::optional<std::string> usable_home(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    if (!quarn_json::utf8::is_valid(value) || without_separators(value).size() <= 1)
        return std::nullopt;
    return value;
}

} // namespace

std::string redact_home_text(std::string_view text, std::string_view home) {
    const std::string root(without_separators(home));
    if (root.size() <= 1) return std::string(text);
    std::string forward = root;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::string backward = root;
    std::replace(backward.begin(), backward.end(), '/', '\\');
    std::string out = replace_ignoring_case(text, root);
    out = replace_ignoring_case(out, forward);
    return replace_ignoring_case(out, backward);
}

std::string clip(std::string_view text) {
    std::size_t count = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++count) {
        if (count == kClipChars) cut = i;
        const auto cp = quarn_json::utf8::decode_at(text, i);
        i += cp.valid ? cp.length : 1;
    }
    if (count <= kClipChars) return std::string(text);
    return std::string(text.substr(0, cut)) + "...[" + std::to_string(count - kClipChars) +
           " chars cut]";
}

quarn_json::Value scrub(const quarn_json::Value& value, const std::optional<std::string>& home) {
    const auto text = [&](std::string_view s) {
        return clip(home ? redact_home_text(s, *home) : std::string(s));
    };
    switch (value.kind()) {
    case boost::json::kind::string:
        return quarn_json::Value(text(value.get_string()));
    case boost::json::kind::array: {
        quarn_json::Array out;
        for (const auto& e : value.get_array())
            out.push_back(scrub(e, home));
        return out;
    }
    case boost::json::kind::object: {
        quarn_json::Object out;
        for (const auto& kv : value.get_object())
            out[text(kv.key())] = scrub(kv.value(), home);
        return out;
    }
    default:
        return value;
    }
}

std::optional<std::string> home_dir() {
    if (auto h = usable_home("HOME")) return h;
    return usable_home("USERPROFILE");
}

} // namespace quarn_mcp::audit_redact
