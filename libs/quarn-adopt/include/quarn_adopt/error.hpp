#pragma once
// The one error type of the adoption library. Its texts are shown to the user as they stand, so
// they are part of the interface: every case carries what its text needs and nothing else.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_adopt {

class AdoptError {
public:
    struct ClassicRunning {
        std::string description;
    };
    struct ProfileInUse {
        std::string description;
    };
    struct MovePending {
        std::string target;
    };
    struct SymbolicLink {
        std::filesystem::path path;
    };
    struct OverrideOverlap {
        std::string variable;
        std::string path;
    };
    struct Disconnected {
        std::filesystem::path path;
    };
    struct NoSpace {
        std::filesystem::path folder;
        std::uint64_t needed = 0;
        std::uint64_t free = 0;
    };
    struct Unreadable {
        std::filesystem::path path;
        std::string reason;
    };
    struct Mismatch {
        std::filesystem::path path;
    };
    struct Damaged {
        std::filesystem::path folder;
        std::string reason;
    };
    struct StorageUnavailable {
        std::string text;
    };
    // The system error's text is kept beside the code, so errors the program finds itself ("no
    // parent folder") read the same way as the operating system's.
    struct Io {
        std::string context;
        std::error_code error;
        std::string error_text;
    };
    using Variant =
        std::variant<ClassicRunning, ProfileInUse, MovePending, SymbolicLink, OverrideOverlap,
                     Disconnected, NoSpace, Unreadable, Mismatch, Damaged, StorageUnavailable, Io>;

    template <class V>
    requires std::is_constructible_v<Variant, V> AdoptError(V v) : value_(std::move(v)) {}

    // context + ": " + the system error's text.
    static AdoptError io(std::string context, std::error_code error);
    static AdoptError io(const char* context, std::error_code error) {
        return io(std::string(context), error);
    }
    // The path's text is the context.
    static AdoptError io(const std::filesystem::path& path, std::error_code error);
    // An error the program finds itself: context + ": " + text.
    static AdoptError io_text(std::string context, std::string text);
    static AdoptError no_parent(const std::filesystem::path& path);

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }
    template <class V> bool is() const noexcept { return std::holds_alternative<V>(value_); }

    std::string display() const;

private:
    Variant value_;
};

template <class T> using Result = std::expected<T, AdoptError>;

// A path as users read it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace quarn_adopt
