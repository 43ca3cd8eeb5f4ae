#pragma once
// The update feed's "latest.json": the newest release's version and, per platform build, where
// its installer lies. Only read; the updater looks one platform up by its exact key.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_desktop_lib::updater_feed {

using quarn_json::field;

struct Platform {
    std::string url;

    static constexpr std::string_view json_name = "Platform";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("url", &Platform::url)};
    }
};

struct Manifest {
    std::string version; // may begin with "v"
    // Keyed by the exact member name; a key given twice keeps its later entry, and every entry is
    // checked whether or not it is looked up.
    std::map<std::string, Platform> platforms;

    static constexpr std::string_view json_name = "Manifest";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("version", &Manifest::version),
                                  field("platforms", &Manifest::platforms)};
    }
};

// Reads a feed body: exactly one JSON value (white space around it allowed), an object or the
// array form. Errors end with " at line L column C".
quarn_json::Result<Manifest> read_manifest(std::string_view text);

struct Latest {
    std::string version; // without its one leading "v"
    std::string url;
};

// The feed's version and the installer address of `platform`, or the error text for the user.
std::expected<Latest, std::string> parse_latest(std::string_view text, std::string_view platform);

// The installer address in the form the download uses, when it lies inside the feed at `base`:
// once both are normalised (dot segments removed, percent-encoded unreserved characters decoded,
// scheme and host in lower case), the address has the base's scheme and authority and its path
// begins with every segment of the base's path and goes on. Nothing otherwise: a text prefix is no
// test, since "<base>/../elsewhere/<installer>" begins with the base and fetches elsewhere.
std::optional<std::string> inside_feed(std::string_view base, std::string_view url);

// A SemVer 2.0 version: three numbers, then dot-separated pre-release and build identifiers.
struct Version {
    using Identifier = std::variant<std::uint64_t, std::string>; // numeric or alphanumeric
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<Identifier> pre;
    std::vector<Identifier> build;
};

// The parser's reason when the text is no SemVer 2.0 version (no leading "v", no leading zeros).
std::expected<Version, std::string> parse_version(std::string_view text);

// SemVer precedence: build metadata has none, so versions that differ only in their build
// metadata order as equal and a feed cannot offer the running release again under another build.
int compare(const Version& a, const Version& b);

// Whether `candidate` orders strictly after `current`; "bad version <text>: <reason>" for a text
// that does not parse, the candidate checked first.
std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view current);

} // namespace quarn_desktop_lib::updater_feed
