#pragma once
// The one error of stem separation: a message, or the operating system's input/output error.
// Either displays as its own text with nothing in front.
#include "quarn_sidecar/transport/error.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_stems::error {

class StemError {
public:
    static StemError msg(std::string text) { return StemError(std::move(text)); }
    static StemError io(std::error_code code) { return StemError(code); }
    // A sidecar exchange that failed: its text, the transport error itself is not kept.
    static StemError transport(const quarn_sidecar::transport::TransportError& error) {
        return StemError(error.display());
    }

    bool is_io() const noexcept { return std::holds_alternative<std::error_code>(value_); }
    // The message form's text; empty for an input/output error.
    const std::string* message() const noexcept { return std::get_if<std::string>(&value_); }
    std::error_code io_error() const noexcept {
        const auto* code = std::get_if<std::error_code>(&value_);
        return code ? *code : std::error_code{};
    }

    std::string display() const;

    bool operator==(const StemError&) const = default;

private:
    explicit StemError(std::string text) : value_(std::move(text)) {}
    explicit StemError(std::error_code code) : value_(code) {}
    std::variant<std::string, std::error_code> value_;
};

template <class T> using StemResult = std::expected<T, StemError>;

} // namespace quarn_stems::error
