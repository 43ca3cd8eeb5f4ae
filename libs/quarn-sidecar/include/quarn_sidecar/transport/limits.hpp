#pragma once
// The limits of one exchange, fixed when it starts: its time-out with the deadline that follows
// from it, and the caller's cancellation flag.
#include "quarn_sidecar/timing.hpp"
#include "quarn_sidecar/transport/request.hpp"

#include <memory>
#include <optional>

namespace quarn_sidecar::transport::limits {

struct Limits {
    std::optional<timing::Millis> timeout;
    std::optional<timing::Instant> deadline;
    std::shared_ptr<request::TransportCancel> cancel;

    // The request's time-out (kDefaultExchangeLimit when it has none) from now on.
    static Limits of(const request::TransportRequest& request, const timing::Timing& timing);
};

} // namespace quarn_sidecar::transport::limits
