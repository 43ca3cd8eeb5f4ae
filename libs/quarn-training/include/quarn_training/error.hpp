#pragma once
// The one error of the training subsystem. Its display text is what the user and the log see,
// with nothing in front.
#include "quarn_sidecar/transport/error.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_training::error {

inline constexpr std::string_view kCancelledText = "the training stage was cancelled";
inline constexpr std::string_view kNoConsentText =
    "this training has no recorded public-upload consent, so nothing was uploaded";

class TrainingError {
public:
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    // The community library refused the training; the upload flow tells it apart by this kind.
    struct Rejected {
        std::string text;
        bool operator==(const Rejected&) const = default;
    };
    struct NoConsent {
        bool operator==(const NoConsent&) const = default;
    };
    struct Io {
        std::error_code code;
        bool operator==(const Io&) const = default;
    };
    using Variant = std::variant<Message, Cancelled, Rejected, NoConsent, Io>;

    TrainingError(Variant value) : value_(std::move(value)) {}

    static TrainingError msg(std::string text) { return TrainingError(Message{std::move(text)}); }
    static TrainingError cancelled() { return TrainingError(Cancelled{}); }
    static TrainingError rejected(std::string text) {
        return TrainingError(Rejected{std::move(text)});
    }
    static TrainingError no_consent() { return TrainingError(NoConsent{}); }
    static TrainingError io(std::error_code code) { return TrainingError(Io{code}); }
    // A sidecar exchange that failed becomes a message of its text.
    static TrainingError transport(const quarn_sidecar::transport::TransportError& error) {
        return msg(error.display());
    }

    const Variant& variant() const noexcept { return value_; }
    template <class V> bool is() const noexcept { return std::holds_alternative<V>(value_); }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    std::string display() const;

    bool operator==(const TrainingError&) const = default;

private:
    Variant value_;
};

template <class T> using TrainingResult = std::expected<T, TrainingError>;

} // namespace quarn_training::error
