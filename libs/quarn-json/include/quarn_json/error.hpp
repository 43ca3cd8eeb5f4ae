#pragma once
// Reader errors: one message, and the place in the text where reading stopped when the input was
// JSON text. The message texts are the ones stored documents and channel replies quote.
#include <cstdint>
#include <expected>
#include <string>

namespace quarn_json {

struct Error {
    std::string message;
    // 1-based line and the number of bytes of that line read so far; 0 when the error comes from
    // an already parsed value (no position).
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool has_position() const { return line != 0; }
    // The message, followed by " at line L column C" when it has a position.
    std::string display() const;
};

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

} // namespace quarn_json
