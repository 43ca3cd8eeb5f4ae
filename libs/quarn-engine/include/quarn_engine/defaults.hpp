#pragma once
// The default engine per generation operation: "engine-defaults.json" in the Core's data folder,
// {"version": 1, "operations": {"music.generate": "vx.quarn.engine.acestep", ...}}.
//
// Forgiving on reading: a missing, unreadable, oversized (over 16384 bytes), unparsable or invalid
// file reads as the default document, without a message. Strict on writing: only the eight
// operation ids and well-formed plug-in ids are stored; members this version does not know are
// kept in place.
//
// Every EngineDefaults made for one file shares one store (quarn_storage::document::Store), so a
// change made through one object (the registry's) is seen by the others (a channel's), and two
// changes never interleave. A change reaches the held copy only after its atomic write succeeded. A
// file that was read as the default document is not lost: a damaged one is set aside under a unique
// time-stamped name before the first change is written; an unreadable one, or one from a newer
// version, is never written over (changes fail until the problem goes away).
#include "quarn_json/value.hpp"
#include "quarn_storage/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_engine::defaults {

inline constexpr std::string_view kFileName = "engine-defaults.json";
inline constexpr std::uintmax_t kMaxDocumentBytes = 16384;

// The whole document, members in document order.
using DefaultsDocument = quarn_json::Object;

// {"version": 1, "operations": {}}
DefaultsDocument default_document();

// Exactly the eight second-generation operation ids ("music.generate" ... "audio.loop").
bool is_operation_id(std::string_view text);
// Two or more parts split at "."; the first [a-z0-9]+, the others [a-z0-9-]+.
bool is_plugin_id(std::string_view text);

class EngineDefaultsError {
public:
    struct UnknownOperation {
        std::string operation;
        bool operator==(const UnknownOperation&) const = default;
    };
    struct NotPluginId {
        bool operator==(const NotPluginId&) const = default;
    };
    // Creating the folder or writing the file failed.
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    // The file holds a version above 1; it is left as it is.
    struct NewerVersion {
        std::string version; // the number as the renderer prints it
        bool operator==(const NewerVersion&) const = default;
    };
    // The file exists but could not be read; it is left as it is.
    struct Unreadable {
        std::error_code error;
        bool operator==(const Unreadable&) const = default;
    };
    // The damaged file could not be set aside; it is left as it is.
    struct NotSetAside {
        std::error_code error;
        bool operator==(const NotSetAside&) const = default;
    };
    using Variant =
        std::variant<UnknownOperation, NotPluginId, Io, NewerVersion, Unreadable, NotSetAside>;

    template <class V>
    requires std::is_constructible_v<Variant, V> EngineDefaultsError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    // "unknown operation <op>"; "engine id is not a plugin id"; the I/O error's own text;
    // "engine-defaults.json is from a newer Quarn (version N); not rewritten"; "could not read
    // engine-defaults.json: <error>; not rewritten"; "could not set aside the damaged
    // engine-defaults.json: <error>; not rewritten".
    std::string display() const;

    bool operator==(const EngineDefaultsError&) const = default;

private:
    Variant value_;
};

class EngineDefaults {
public:
    // Touches nothing on disk. `now` stamps the name of a damaged file set aside.
    explicit EngineDefaults(
        std::filesystem::path path,
        quarn_storage::clock::UnixMillis now = quarn_storage::clock::system_unix_millis);

    const std::filesystem::path& path() const noexcept { return path_; }

    // The document as the store holds it, or the default document; never fails.
    DefaultsDocument read() const;

    // The plug-in id stored for the operation, if any. The first call for a file reads it; later
    // calls answer from memory.
    std::optional<std::string> default_engine_for(std::string_view operation) const;

    // Stores the plug-in id as the operation's default, or removes the operation's default when
    // none is given, and replaces the file atomically.
    std::expected<void, EngineDefaultsError>
    set_default_engine(std::string_view operation, std::optional<std::string_view> plugin_id) const;

private:
    struct Codec;
    struct Shared;
    std::filesystem::path path_;
    quarn_storage::clock::UnixMillis now_;
    std::shared_ptr<Shared> shared_;
};

} // namespace quarn_engine::defaults
