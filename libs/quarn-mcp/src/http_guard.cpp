#include "quarn_mcp/http_guard.hpp"

namespace quarn_mcp::http_guard {

const std::string* first_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

bool visible_ascii(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

bool origin_allowed(std::string_view origin) {
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme)) return false;
    const std::string_view rest = origin.substr(kScheme.size());
    if (rest.find_first_of("/@") != std::string_view::npos) return false;
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        const auto after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        return host == "::1";
    }
    host = rest.substr(0, rest.find(':'));
    return host == "localhost" || host == "127.0.0.1";
}

std::string presented_token(const Headers& headers) {
    const auto* value = first_header(headers, "authorization");
    if (!value || value->size() <= 6 || !visible_ascii(*value) || !value->starts_with("Bearer "))
        return {};
    return value->substr(7);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

} // namespace quarn_mcp::http_guard
