#include "quarn_queue/error.hpp"

#include <array>
#include <string_view>

namespace quarn_queue::error {

std::string StoreError::display() const {
    switch (kind_) {
    case Kind::TooLarge:
        return "queue document exceeds size cap";
    case Kind::Io:
        return io_.message();
    case Kind::Json:
    case Kind::Invalid:
        return message_;
    }
    return message_;
}

std::string QueueError::display() const {
    switch (kind_) {
    case Kind::ShuttingDown:
        return "generation queue is shutting down";
    case Kind::NotPending:
        return "queue entry " + text_ + " is not pending";
    case Kind::ComparisonCandidate:
        return "comparison candidates cannot be changed individually";
    case Kind::PendingCap:
        return "queue pending cap is " + std::to_string(cap_);
    case Kind::EmptyBatch:
        return "queue batch is empty";
    case Kind::InvalidComparisonBatch:
        return "comparison batch is invalid";
    case Kind::TooManyUnrevealedComparisons:
        return "reveal an older comparison before adding another";
    case Kind::ComparisonUnavailable:
        return "comparison group is unavailable";
    case Kind::ComparisonUnfinished:
        return "comparison can be revealed after both candidates finish";
    case Kind::ComparisonRunning:
        return "stop the running candidate before abandoning its comparison";
    case Kind::ComparisonHasNoUnfinishedCandidate:
        return "comparison has no unfinished candidate";
    case Kind::AdmissionInProgress:
        return "engine changes are unavailable while generation work is being admitted";
    case Kind::AdmissionPaused:
        return "generation admission is paused for an engine change";
    case Kind::InvalidComparisonVariant:
        return "comparison variant is invalid";
    case Kind::InvalidComparisonGroup:
        return "comparison group is invalid";
    case Kind::Blocked:
    case Kind::InvalidRequest:
    case Kind::Store:
    case Kind::Engine:
        return text_;
    }
    return text_;
}

std::string QueueError::debug() const {
    static constexpr std::array<std::string_view, 19> names{"ShuttingDown",
                                                            "NotPending",
                                                            "ComparisonCandidate",
                                                            "PendingCap",
                                                            "EmptyBatch",
                                                            "InvalidComparisonBatch",
                                                            "TooManyUnrevealedComparisons",
                                                            "ComparisonUnavailable",
                                                            "ComparisonUnfinished",
                                                            "ComparisonRunning",
                                                            "ComparisonHasNoUnfinishedCandidate",
                                                            "Blocked",
                                                            "AdmissionInProgress",
                                                            "AdmissionPaused",
                                                            "InvalidRequest",
                                                            "InvalidComparisonVariant",
                                                            "InvalidComparisonGroup",
                                                            "Store",
                                                            "Engine"};
    std::string out(names[static_cast<std::size_t>(kind_)]);
    switch (kind_) {
    case Kind::NotPending:
    case Kind::Blocked:
    case Kind::InvalidRequest:
    case Kind::Store:
    case Kind::Engine:
        return out + "(" + text_ + ")";
    case Kind::PendingCap:
        return out + "(" + std::to_string(cap_) + ")";
    default:
        return out;
    }
}

} // namespace quarn_queue::error
