#pragma once
// The renderer's preferences as the Core keeps them: the chosen skin, per-skin overrides and the
// display settings, mirrored from the renderer's own storage so that they survive a new web-view
// profile. Which keys may be stored and how large a value may be is decided here, once.
#include "quarn_json/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_contract::renderer_prefs {

using quarn_json::Object;

inline constexpr std::uint32_t kCurrentSchemaVersion = 1;
// A value's text may be at most this many UTF-8 bytes.
inline constexpr std::size_t kMaxValueBytes = 262144;
inline constexpr std::array<std::string_view, 3> kAllowedKeys{"quarn.skin", "quarn.skin.overrides",
                                                              "quarn.display.v1"};

// The document: members this version does not know are kept in `extra` and written back after
// "values", in their stored order.
struct RendererPrefsDocument {
    std::uint32_t schema_version = kCurrentSchemaVersion;
    Object values;
    Object extra;

    static constexpr std::string_view json_name = "RendererPrefsDocument";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schemaVersion", &RendererPrefsDocument::schema_version),
                                  field("values", &RendererPrefsDocument::values).defaulted()};
    }
};

// Reads the document from a file's bytes (JSON text). Errors carry the reader's position.
quarn_json::Result<RendererPrefsDocument> read_document(std::string_view text);
quarn_json::Value write_document(const RendererPrefsDocument& document);

// Why check_pref refused a key or value.
class PrefRejection {
public:
    struct UnknownKey {
        std::string key; // exactly as received
        friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
    };
    struct ValueTooLong {
        std::size_t length; // in UTF-8 bytes
        friend bool operator==(const ValueTooLong&, const ValueTooLong&) = default;
    };
    using Variant = std::variant<UnknownKey, ValueTooLong>;

    PrefRejection(UnknownKey v) : value_(std::move(v)) {}
    PrefRejection(ValueTooLong v) : value_(v) {}

    const Variant& variant() const noexcept { return value_; }
    // "unknown renderer preference: <key>" or
    // "renderer preference value is too long (<n> bytes, max 262144)"
    std::string display() const;

    friend bool operator==(const PrefRejection&, const PrefRejection&) = default;

private:
    Variant value_;
};

// Whether `key` may be stored with `value` (absent: the preference is being removed). The key is
// checked first; the value is not looked at for an unknown key.
std::expected<void, PrefRejection> check_pref(std::string_view key,
                                              std::optional<std::string_view> value);

// The members of "values" that hold JSON strings, sorted by key in byte order.
using StringValues = std::map<std::string, std::string, std::less<>>;
StringValues string_values(const RendererPrefsDocument& document);

} // namespace quarn_contract::renderer_prefs
