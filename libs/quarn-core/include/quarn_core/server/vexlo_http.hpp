#pragma once
// The sibling-application routes on the sibling listener: the host check that replaces the
// Core's guard there, and the verb route run with the Core's call context.
#include "quarn_core/origin.hpp"
#include "quarn_core/server/http.hpp"
#include "quarn_core/vexlo.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::server::vexlo_http {

// The host check of the sibling routes (the origin policy is kept but not consulted).
struct Gate {
    std::shared_ptr<const origin::OriginPolicy> origins;
    std::uint16_t port = 0;

    // "host header is missing" / "host is not allowed", or success.
    std::expected<void, std::string> check(std::optional<std::string_view> host) const;
};

// The status of a refusal code: not_found 404, bad_request 400, unauthorized 401, pair_expired
// 410, resource_locked 423, pair_rate_limited 429, idempotency_conflict 409,
// api_version_unsupported 400, anything else 403.
unsigned refusal_status(std::string_view code);
// {"ok":false,"error":message,"code":code} with that status and cache-control no-store
// (unauthorized also gets "www-authenticate: Bearer").
Response refuse(std::string_view code, std::string_view message);

struct VerbRefusal {
    std::string code;
    std::string message;
};

// The common checks of a verb request body: an object, "v" a positive integer, "handoffId" a
// lowercase UUID v4, "sentAt" a text.
std::expected<vexlo::CheckedVerb, VerbRefusal> verb_common(std::string_view body);

} // namespace quarn_core::server::vexlo_http
