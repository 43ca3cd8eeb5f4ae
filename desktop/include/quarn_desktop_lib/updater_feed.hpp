#pragma once
// The update feed's "latest.json": the newest release's version and, per platform build, where
// its installer lies. Only read; the updater looks one platform up by its exact key.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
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
    static constexpr auto json_fields() { return std::tuple{field("url", &Platform::url)}; }
};

struct Manifest {
    std::string version; // may begin with "v"
    // Keyed by the exact member name; a key given twice keeps its later entry, and every entry is
    // checked whether or not it is looked up.
    std::map<std::string, Platform> platforms;

    static constexpr std::string_view json_name = "Manifest";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    static constexpr auto json_fields() {
        return std::tuple{field("version", &Manifest::version),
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

// A SemVer 2.0 version: three numbers, then dot-separated pre-release and build identifiers.
struct Version {
    using Identifier = std::variant<std::uint64_t, std::string>; // numeric or alphanumeric
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<Identifier> pre;
    std::vector<Identifier> build;
};

// The parser's reason when the text is no SemVer 2.0 version (no leading "v", no leading zeros).
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence, then build metadata identifier by identifier: versions that differ only in their
// build metadata are not equal, so a rebuilt release counts as newer.
int compare(const Version& a, const Version& b);

// Whether `candidate` orders strictly after `current`; "bad version <text>: <reason>" for a text
// that does not parse, the candidate checked first.
std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view current);

} // namespace quarn_desktop_lib::updater_feed
