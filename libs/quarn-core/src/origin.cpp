#include "quarn_core/origin.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_http1/host.hpp"
#include "quarn_json/ascii.hpp"

#include <algorithm>

namespace quarn_core::origin {
std::string_view display(Refusal refusal) {
    switch (refusal) {
    case Refusal::HostMissing:
        return "host header is missing";
    case Refusal::HostNotAllowed:
        return "host is not allowed";
    case Refusal::OriginNotAllowed:
        return "origin is not allowed";
    case Refusal::CrossSite:
        return "cross-site request is not allowed";
    }
    return "origin is not allowed";
}

std::string normalize_origin(std::string_view origin) {
    auto t = quarn_contract::unicode::trim_white_space(origin);
    while (!t.empty() && t.back() == '/')
        t.remove_suffix(1);
    return quarn_json::ascii::lowercase(t);
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& origins) {
    for (const auto& o : origins) {
        std::string n = normalize_origin(o);
        if (n.empty() || n == "*" || n == "null") continue;
        if (std::find(origins_.begin(), origins_.end(), n) != origins_.end()) continue;
        origins_.push_back(std::move(n));
    }
}

OriginPolicy OriginPolicy::defaults() {
    return OriginPolicy(
        std::vector<std::string>(std::begin(kShellOrigins), std::end(kShellOrigins)));
}

bool OriginPolicy::origin_allowed(std::string_view origin) const {
    const std::string n = normalize_origin(origin);
    return std::find(origins_.begin(), origins_.end(), n) != origins_.end();
}

bool host_allowed(std::string_view host, std::uint16_t port) {
    return quarn_http1::loopback_host(quarn_contract::unicode::trim_white_space(host), port);
}

std::optional<Refusal> OriginPolicy::check(std::optional<std::string_view> host, std::uint16_t port,
                                           std::optional<std::string_view> origin,
                                           std::optional<std::string_view> fetch_site) const {
    if (!host) return Refusal::HostMissing;
    if (!host_allowed(*host, port)) return Refusal::HostNotAllowed;
    if (origin) {
        if (origin_allowed(*origin)) return std::nullopt;
        return Refusal::OriginNotAllowed;
    }
    if (!fetch_site) return std::nullopt;
    const std::string site =
        quarn_json::ascii::lowercase(quarn_contract::unicode::trim_white_space(*fetch_site));
    if (site == "none" || site == "same-origin") return std::nullopt;
    return Refusal::CrossSite;
}

} // namespace quarn_core::origin
