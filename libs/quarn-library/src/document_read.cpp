#include "document_read.hpp"

#include "quarn_contract/jsstr/number.hpp"

#include <fmt/format.h>

namespace quarn_library::detail {

namespace document = quarn_storage::document;

std::optional<error::IoError> unreadable_document(const document::Found& found,
                                                  std::string_view kind, std::uint64_t cap) {
    if (found.state == document::State::TooLarge)
        return error::IoError::of(
            std::errc::file_too_large,
            fmt::format("{} document is larger than {} bytes; it is left as it is and not read",
                        kind, cap));
    if (found.state != document::State::Unreadable) return std::nullopt;
    if (found.error == std::errc::illegal_byte_sequence)
        return error::IoError::of(std::errc::illegal_byte_sequence,
                                  "stream did not contain valid UTF-8");
    return error::IoError{found.error, {}};
}

std::optional<error::LibraryError> unusable_document(const document::Found& found,
                                                     std::string_view kind, std::uint64_t cap) {
    auto io = unreadable_document(found, kind, cap);
    if (!io) return std::nullopt;
    return error::LibraryError(std::move(*io));
}

error::LibraryError document_write_failed(const document::WriteError& error, std::string_view kind,
                                          std::uint64_t cap) {
    using Kind = document::WriteError::Kind;
    switch (error.kind) {
    case Kind::TooLarge:
        return error::LibraryError(error::IoError::of(
            std::errc::file_too_large,
            fmt::format("{} document would be larger than {} bytes", kind, cap)));
    case Kind::Io:
        return error::LibraryError(error::IoError{error.error, {}});
    case Kind::Unsafe:
        return error::LibraryError::msg(error.display());
    case Kind::Refused:
        break;
    }
    switch (error.found.state) {
    case document::State::Newer:
        return error::LibraryError::msg(fmt::format(
            "{} document was written by a newer version of Quarn (version {}); update Quarn to "
            "change your {}",
            kind, quarn_contract::jsstr::js_number_to_string(error.found.newer_version), kind));
    case document::State::NotSetAside:
        return error::LibraryError::msg(
            fmt::format("{} document could not be set aside; {} are read-only until it is repaired",
                        kind, kind));
    default:
        if (auto io = unreadable_document(error.found, kind, cap))
            return error::LibraryError(std::move(*io));
        return error::LibraryError::msg(error.display());
    }
}

} // namespace quarn_library::detail
