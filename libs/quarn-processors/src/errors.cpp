#include "quarn_processors/errors.hpp"

#include "quarn_sidecar/transport/error.hpp"

namespace quarn_processors::errors {

ProcessorError ProcessorError::failure(std::string code, std::string message, bool retryable) {
    return ProcessorError(Kind::Failure,
                          ProcessorErrorV1{std::move(code), std::move(message), retryable});
}

ProcessorError ProcessorError::failure(ProcessorErrorV1 record) {
    return ProcessorError(Kind::Failure, std::move(record));
}

ProcessorError ProcessorError::message(std::string text) {
    return ProcessorError(Kind::Message, ProcessorErrorV1{{}, std::move(text), false});
}

ProcessorError ProcessorError::io(std::string text) {
    return ProcessorError(Kind::Io, ProcessorErrorV1{{}, std::move(text), false});
}

ProcessorError ProcessorError::from_io(const std::error_code& error) {
    return io(error.message());
}

ProcessorError
ProcessorError::from_transport(const quarn_sidecar::transport::TransportError& error) {
    return message(error.display());
}

ProcessorErrorV1 processor_error(const ProcessorError& error, bool retryable) {
    if (const auto* record = error.record()) return *record;
    return ProcessorErrorV1{std::string(kHostErrorCode), std::string(kHostErrorMessage), retryable};
}

} // namespace quarn_processors::errors
