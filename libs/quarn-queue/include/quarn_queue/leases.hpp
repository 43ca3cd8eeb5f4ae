#pragma once
// The counting rule of engine-change holds and admission leases.
#include "quarn_queue/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quarn_queue::leases {

struct QueueLeases {
    std::uint32_t inhibits = 0;
    std::uint32_t admissions = 0;

    // A non-empty refusal is Blocked; a held admission refuses the change; otherwise one more
    // engine-change hold.
    std::expected<void, error::QueueError> inhibit(const std::optional<std::string>& refusal);
};

} // namespace quarn_queue::leases
