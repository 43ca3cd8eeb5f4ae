#include "quarn_http1/target.hpp"

#include "quarn_http1/host.hpp"

#include "quarn_json/ascii.hpp"

namespace quarn_http1 {

std::string_view describe(TargetFault fault) {
    switch (fault) {
    case TargetFault::OtherHost:
        return "the request target names another host";
    case TargetFault::OtherScheme:
        return "the request target names another scheme";
    case TargetFault::Malformed:
        return "malformed request target";
    }
    return "malformed request target";
}

std::optional<std::string_view> target_authority(std::string_view target) {
    std::size_t scheme = 0;
    for (const std::string_view s : {std::string_view("http://"), std::string_view("https://")})
        if (target.size() >= s.size() && quarn_json::ascii::iequals(target.substr(0, s.size()), s))
            scheme = s.size();
    if (scheme == 0) return std::nullopt;
    const std::string_view rest = target.substr(scheme);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view target_path(std::string_view target) {
    if (const auto authority = target_authority(target))
        target = target.substr(static_cast<std::size_t>(authority->data() - target.data()) +
                               authority->size());
    target = target.substr(0, target.find_first_of("?#"));
    return target.empty() ? std::string_view("/") : target;
}

std::optional<TargetFault> check_target(std::string_view method, std::string_view target,
                                        std::optional<std::uint16_t> loopback_port) {
    if (target.starts_with('/')) return std::nullopt;
    if (target == "*") {
        if (method == "OPTIONS") return std::nullopt;
        return TargetFault::Malformed;
    }
    const auto authority = target_authority(target);
    if (!authority) return TargetFault::Malformed;
    // User information ("user@host") is no part of a request's target; a reader that skips it
    // and one that does not would name two hosts.
    if (authority->empty() || authority->find('@') != std::string_view::npos)
        return TargetFault::OtherHost;
    if (!loopback_port || !loopback_host(*authority, *loopback_port)) return TargetFault::OtherHost;
    if (!quarn_json::ascii::iequals(target.substr(0, 7), "http://"))
        return TargetFault::OtherScheme;
    return std::nullopt;
}

} // namespace quarn_http1
