#pragma once
// The request-target rule of every server of the program (RFC 9112, section 3.2): a target is
// taken in origin form ("/path?query"), as "*" for OPTIONS, or in absolute form only when its
// authority names this very server. A target that names another host is refused, so that no
// server reads a request as meant for itself while a proxy or another reader takes it for a
// request to elsewhere; no server here is a tunnel, so the authority form is refused too.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_http1 {

enum class TargetFault : std::uint8_t {
    OtherHost,   // absolute form naming another host (or user information)
    OtherScheme, // absolute form over https on a loopback server, which speaks plain HTTP
    Malformed,   // neither origin form, "*" for OPTIONS, nor absolute form over http or https
};

// "the request target names another host", "the request target names another scheme",
// "malformed request target".
std::string_view describe(TargetFault fault);

// The authority of an absolute-form target ("http://" or "https://" in any case, then up to the
// first "/", "?" or "#"), or none when the target is not in that form.
std::optional<std::string_view> target_authority(std::string_view target);

// The path of a target: up to its first "?" or "#", past the authority of an absolute-form
// target, "/" when that leaves nothing.
std::string_view target_path(std::string_view target);

// Whether a server takes the target of a request with this method. A loopback server gives its
// port: an absolute-form target must then name it, over http, by the loopback Host rule
// (host.hpp). A server without a host name of its own (the LAN listener) gives none and takes no
// absolute form.
std::optional<TargetFault> check_target(std::string_view method, std::string_view target,
                                        std::optional<std::uint16_t> loopback_port);

} // namespace quarn_http1
