#pragma once
// The one error of the processor library. A processor's own error record travels unchanged
// (`Failure`); everything that goes wrong on the host's side is a text (`Message`, `Io`) that
// the channels show, but that a job stores only as the generic host error.
#include "quarn_contract/sdk_types.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_sidecar::transport {
class TransportError;
}

namespace quarn_processors::errors {

using quarn_contract::sdk_types::ProcessorErrorV1;

class ProcessorError {
public:
    enum class Kind : std::uint8_t { Failure, Message, Io };

    static ProcessorError failure(std::string code, std::string message, bool retryable);
    static ProcessorError failure(ProcessorErrorV1 record);
    static ProcessorError message(std::string text);
    static ProcessorError io(std::string text);
    // The operating system's error, by its own text.
    static ProcessorError from_io(const std::error_code& error);
    // The transport error's display text, as a `Message`.
    static ProcessorError from_transport(const quarn_sidecar::transport::TransportError& error);

    Kind kind() const noexcept { return kind_; }
    // The processor's record; only for `Failure`.
    const ProcessorErrorV1* record() const noexcept {
        return kind_ == Kind::Failure ? &record_ : nullptr;
    }
    // The message alone: a failure's code is not shown.
    const std::string& display() const noexcept { return record_.message; }

    bool operator==(const ProcessorError&) const = default;

private:
    ProcessorError(Kind kind, ProcessorErrorV1 record) : kind_(kind), record_(std::move(record)) {}
    Kind kind_;
    ProcessorErrorV1 record_; // for Message and Io only the message is used
};

template <class T> using Result = std::expected<T, ProcessorError>;

inline constexpr std::string_view kHostErrorCode = "host_error";
inline constexpr std::string_view kHostErrorMessage = "processor host could not complete analysis";

// The record a job stores: a processor's own record keeps its flag; a host-side error keeps
// none of its text and takes `retryable`.
ProcessorErrorV1 processor_error(const ProcessorError& error, bool retryable);

} // namespace quarn_processors::errors
