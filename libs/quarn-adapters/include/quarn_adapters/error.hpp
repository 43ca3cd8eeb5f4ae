#pragma once
// The error of every operation of the adapter library, and the form of a record identifier.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_adapters::error {

// True when the text, split at its last hyphen, is one or more lowercase letters a-z followed by
// exactly 64 characters of 0-9 and a-f: the form of a record identifier (the letters need not
// name a format).
bool is_record_id(std::string_view text) noexcept;

inline constexpr std::string_view kMetadataUnavailable = "adapter library metadata is unavailable";

struct AdapterError {
    // A refusal shown as its own text.
    struct Message {
        std::string text;
    };
    // "library.json" could not be read or is invalid; the cause is kept for diagnostics only.
    struct MetadataUnavailable {
        std::string cause;
    };
    // The community trainings index could not be reached.
    struct IndexUnreachable {
        std::shared_ptr<const AdapterError> cause;
    };
    // A file operation failed; shown as the operating system's text.
    struct Io {
        std::error_code error;
    };
    std::variant<Message, MetadataUnavailable, IndexUnreachable, Io> value;

    std::string display() const;
};

AdapterError msg(std::string text);
AdapterError io(std::error_code error);

} // namespace quarn_adapters::error
