#pragma once
// The one error type of the track library. Its display text is the sentence the user reads: the
// Core's channel handlers turn it into a reply's error text unchanged.
#include "quarn_json/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_library::error {

// An operating-system input/output error. `message` replaces the system's text where the
// library makes an error of its own kind ("background task failed", "invalid track id").
struct IoError {
    std::error_code code;
    std::string message;

    static IoError from_errno(int err) { return IoError{{err, std::system_category()}, {}}; }
    static IoError of(std::errc kind, std::string message) {
        return IoError{std::make_error_code(kind), std::move(message)};
    }
    std::string display() const { return message.empty() ? code.message() : message; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

class LibraryError;

struct Message {
    std::string text;
};
// A context sentence and the error that led to it; only the sentence is displayed.
struct Caused {
    std::string message;
    std::shared_ptr<const LibraryError> source;
};
struct Io {
    IoError error;
};
struct Json {
    quarn_json::Error error;
};
struct UnsupportedDocument {
    std::string text;
};

class LibraryError {
public:
    using Variant = std::variant<Message, Caused, Io, Json, UnsupportedDocument>;

    LibraryError(Variant v) : v_(std::move(v)) {}
    LibraryError(IoError e) : v_(Io{std::move(e)}) {}
    LibraryError(quarn_json::Error e) : v_(Json{std::move(e)}) {}

    static LibraryError msg(std::string_view text) {
        return LibraryError(Message{std::string(text)});
    }
    static LibraryError caused(std::string_view message, LibraryError source) {
        return LibraryError(
            Caused{std::string(message), std::make_shared<const LibraryError>(std::move(source))});
    }
    static LibraryError unsupported(std::string text) {
        return LibraryError(UnsupportedDocument{std::move(text)});
    }

    const Variant& get() const noexcept { return v_; }
    template <class V> const V* as() const noexcept { return std::get_if<V>(&v_); }

    std::string display() const;
    // Variant name and payload: Message("..."), Caused { message: "...", source: ... }.
    std::string debug() const;
    // The error that led to this one: Caused's source; none for the others (a wrapped
    // input/output or JSON error has no cause of its own here).
    const LibraryError* source() const noexcept;

private:
    Variant v_;
};

template <class T> using Result = std::expected<T, LibraryError>;
// An asynchronous library operation.
template <class T> using Task = boost::asio::awaitable<Result<T>>;
// The result of an operation that gives nothing back.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

inline std::unexpected<LibraryError> fail(std::string_view text) {
    return std::unexpected(LibraryError::msg(text));
}

} // namespace quarn_library::error
