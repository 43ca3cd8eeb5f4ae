#include "quarn_queue/leases.hpp"

namespace quarn_queue::leases {

std::expected<void, error::QueueError>
QueueLeases::inhibit(const std::optional<std::string>& refusal) {
    if (refusal && !refusal->empty()) return std::unexpected(error::QueueError::blocked(*refusal));
    if (admissions > 0)
        return std::unexpected(error::QueueError(error::QueueError::Kind::AdmissionInProgress));
    ++inhibits;
    return {};
}

} // namespace quarn_queue::leases
