#pragma once
// The one error type of the generation queue and the narrower ones that feed it (the store's and
// the engine provider's). Every display text is the sentence the renderer shows, without a code
// prefix.
#include "quarn_engine_api/provider_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace quarn_queue::error {

class StoreError {
public:
    enum class Kind : std::uint8_t { TooLarge, Io, Json, Invalid };

    static StoreError too_large() { return StoreError(Kind::TooLarge, {}, {}); }
    static StoreError io(std::error_code ec) { return StoreError(Kind::Io, ec, {}); }
    static StoreError json(std::string message) {
        return StoreError(Kind::Json, {}, std::move(message));
    }
    static StoreError invalid(std::string message) {
        return StoreError(Kind::Invalid, {}, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    const std::error_code& io_error() const noexcept { return io_; }
    std::string display() const;

private:
    StoreError(Kind kind, std::error_code io, std::string message)
        : kind_(kind), io_(io), message_(std::move(message)) {}
    Kind kind_;
    std::error_code io_;
    std::string message_;
};

// A failure of a queue engine is the engine provider's error: the provider's code travels with it
// so that a failed run records it; errors the queue makes itself carry none.
using quarn_engine_api::provider::EngineProviderError;

class QueueError {
public:
    enum class Kind : std::uint8_t {
        ShuttingDown,
        NotPending,
        ComparisonCandidate,
        PendingCap,
        EmptyBatch,
        InvalidComparisonBatch,
        TooManyUnrevealedComparisons,
        ComparisonUnavailable,
        ComparisonUnfinished,
        ComparisonRunning,
        ComparisonHasNoUnfinishedCandidate,
        Blocked,
        AdmissionInProgress,
        AdmissionPaused,
        InvalidRequest,
        InvalidComparisonVariant,
        InvalidComparisonGroup,
        Store,
        Engine,
    };

    // The variants without a payload.
    explicit QueueError(Kind kind) : kind_(kind) {}
    static QueueError not_pending(std::string id) { return {Kind::NotPending, std::move(id)}; }
    static QueueError pending_cap(std::uint64_t cap) {
        QueueError e(Kind::PendingCap);
        e.cap_ = cap;
        return e;
    }
    static QueueError blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
    static QueueError invalid_request(std::string message) {
        return {Kind::InvalidRequest, std::move(message)};
    }
    static QueueError store(std::string message) { return {Kind::Store, std::move(message)}; }
    static QueueError engine(std::string message) { return {Kind::Engine, std::move(message)}; }

    // Store failures carry the store's text; engine failures their message (the code is dropped).
    QueueError(const StoreError& e) : QueueError(Kind::Store, e.display()) {}
    QueueError(const EngineProviderError& e) : QueueError(Kind::Engine, e.message) {}

    Kind kind() const noexcept { return kind_; }
    // The entry id, reason or message of the variants that carry one.
    const std::string& payload() const noexcept { return text_; }
    std::uint64_t cap() const noexcept { return cap_; }
    std::string display() const;
    // The variant's name, with its payload where it has one.
    std::string debug() const;

    bool operator==(const QueueError&) const = default;

private:
    QueueError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint64_t cap_ = 0;
};

} // namespace quarn_queue::error
