#pragma once
// Media URI schemes: the page plays tracks, stems and probe sounds through custom schemes, and the
// shell forwards each request to the Core's media routes with the session token, answering with
// permissive cross-origin headers so media elements can seek with byte ranges. The page never
// sees the token. The Core's body is streamed to the web view in slices, never held whole.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/core_start.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo_shell::media {

struct Split {
    std::string first; // lower-cased
    std::vector<std::string> rest;
    friend bool operator==(const Split&, const Split&) = default;
};

// The first name and further path segments of a scheme request URI: the host and every segment,
// or, in the loopback form (host "localhost" or "<scheme>.localhost"), the first segment and the
// others. Segments keep their text as sent (no percent-decoding, no dot collapsing).
std::optional<Split> split(std::string_view scheme, std::string_view uri);

namespace answer {
using Headers = std::vector<std::pair<std::string, std::string>>;
void cors(Headers& headers);
// An empty 404 with the cross-origin headers.
SchemeResponse not_found();
// The Core's headers that may reach the web view, in their fixed order, each only when present
// and free of control characters (tab allowed).
Headers copied(const Headers& core_headers);
} // namespace answer

// The web view's "range" header value when it may be forwarded (visible ASCII or tabs).
std::optional<std::string>
forwardable_range(const std::vector<std::pair<std::string, std::string>>& headers);

// A warning of the media forwarding ("core media request failed" and the rest) with its fields.
struct Warning {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};
using WarnSink = std::function<void(const Warning&)>;

// Answers one scheme request: OPTIONS 204, other methods than GET/HEAD/OPTIONS 405, GET and HEAD
// forwarded to `core_path` on the Core. Blocks the calling thread until the answer has been
// streamed; run it off the main thread.
void forward(const std::string& scheme, const SchemeRequest& request,
             const std::optional<core_start::CoreInfo>& core,
             const std::optional<std::string>& core_path, const Responder& respond,
             const WarnSink& warn);

// Runs `forward` on a thread of its own; the warnings go to standard error as structured lines
// unless `warn` is given.
void handle(const std::string& scheme, SchemeRequest request,
            std::optional<core_start::CoreInfo> core, std::optional<std::string> core_path,
            Responder respond, WarnSink warn = {});

} // namespace vexlo_shell::media
