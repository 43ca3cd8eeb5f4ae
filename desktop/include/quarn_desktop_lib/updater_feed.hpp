#pragma once
// The update feed's "latest.json": the newest release's version and, per platform build, where
// its installer lies. Only read; the updater looks one platform up by its exact key.
#include "quarn_json/codec.hpp"

#include <map>
#include <string>
#include <string_view>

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

} // namespace quarn_desktop_lib::updater_feed
