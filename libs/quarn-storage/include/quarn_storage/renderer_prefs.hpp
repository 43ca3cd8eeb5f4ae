#pragma once
// The Core's copy of the renderer's preferences, "renderer-prefs.json" in the profile. One lock
// serialises every load and change, so a read-modify-write never interleaves with another.
//
// The file is kept by the profile's one document protocol (quarn_storage::document). A file that
// does not parse is set aside under a unique time-stamped name ("renderer-prefs.json.
// <millis>.corrupt") and the preferences start again from the default document. A file from a
// newer version is shown but never rewritten. A file that cannot be read at all (larger than its
// cap included, or a damaged one that cannot be moved aside) is never written over: loads show
// the default document and changes fail until the problem goes away. What a change that died left
// beside the file is swept at the first load or change of the process.
#include "quarn_storage/clock.hpp"

#include "quarn_contract/renderer_prefs.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_async {
class AsyncMutex;
}
namespace quarn_storage::document {
class File;
}

namespace quarn_storage::renderer_prefs {

using quarn_contract::renderer_prefs::PrefRejection;
using quarn_contract::renderer_prefs::RendererPrefsDocument;
using quarn_contract::renderer_prefs::StringValues;

inline constexpr std::string_view kFileName = "renderer-prefs.json";

class RendererPrefsError {
public:
    struct Rejected {
        PrefRejection rejection;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct NewerSchema {
        std::uint32_t schema_version;
        friend bool operator==(NewerSchema, NewerSchema) = default;
    };
    struct Write {
        std::error_code error;
        friend bool operator==(const Write&, const Write&) = default;
    };
    // The file exists but could not be read; it is left as it is.
    struct Unreadable {
        std::error_code error;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    // The file does not parse and could not be moved aside; it is left as it is.
    struct NotSetAside {
        std::error_code error;
        friend bool operator==(const NotSetAside&, const NotSetAside&) = default;
    };
    using Variant = std::variant<Rejected, NewerSchema, Write, Unreadable, NotSetAside>;

    template <class V>
    requires std::is_constructible_v<Variant, V> RendererPrefsError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    // The rejection's text; "renderer-prefs.json is from a newer Quarn (schemaVersion N); not
    // rewritten"; "could not write renderer-prefs.json: <error>"; "could not read
    // renderer-prefs.json: <error>; not rewritten"; "could not set aside the damaged
    // renderer-prefs.json: <error>; not rewritten".
    std::string display() const;

    friend bool operator==(const RendererPrefsError&, const RendererPrefsError&) = default;

private:
    Variant value_;
};

// Receives a one-line account of a problem that a load cannot report (a file set aside, or left
// in place because it could not be read). Never given preference values.
using Notice = std::function<void(std::string_view message)>;

class RendererPrefsStore {
public:
    // Touches nothing on disk. The store must outlive its pending operations.
    explicit RendererPrefsStore(std::filesystem::path folder,
                                clock::UnixMillis now = clock::system_unix_millis,
                                Notice notice = {});
    ~RendererPrefsStore();
    RendererPrefsStore(const RendererPrefsStore&) = delete;
    RendererPrefsStore& operator=(const RendererPrefsStore&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // The current document; never fails (see the header comment).
    boost::asio::awaitable<RendererPrefsDocument> load();
    // Stores `value` under `key`, or removes the key when `value` is absent, and answers the
    // string values afterwards. The key and value are checked before anything is read. A change
    // that changes nothing does not rewrite an existing file.
    boost::asio::awaitable<std::expected<StringValues, RendererPrefsError>>
    set(std::string key, std::optional<std::string> value);

private:
    struct Current {
        RendererPrefsDocument document;
        bool exists = false;                       // read from the file
        std::optional<RendererPrefsError> blocked; // the file must not be written over
    };
    Current read_blocking() const;
    std::expected<StringValues, RendererPrefsError>
    set_blocking(const std::string& key, const std::optional<std::string>& value) const;

    std::filesystem::path path_;
    Notice notice_;
    std::unique_ptr<document::File> file_;
    std::unique_ptr<quarn_async::AsyncMutex> lock_;
};

} // namespace quarn_storage::renderer_prefs
