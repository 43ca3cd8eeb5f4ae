#pragma once
// Opening a log file for appending the way every log of the profile is opened: created with 0666
// less the umask, never truncated, without following a symbolic link in its last piece, and only
// when it is a regular file (a planted pipe or device is refused as well as a link).
#include "quarn_storage/fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_storage::log_file {

struct OpenError {
    enum class Kind : std::uint8_t {
        Link,       // a symbolic link where the file should be
        NotRegular, // a folder, pipe, socket or device
        Io,         // the operating system refused
    };
    Kind kind = Kind::Io;
    std::error_code code; // Io: the system's error; else the errno that stands for the kind

    // "a symbolic link, not followed", "not a regular file", or the system's message.
    std::string display() const;
};

std::expected<UniqueFd, OpenError> open_append(const std::filesystem::path& file);

} // namespace quarn_storage::log_file
