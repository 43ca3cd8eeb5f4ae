#pragma once
// The folders that QUARN_TRACKS_DIR, QUARN_PLUGINS_DIR and QUARN_ADAPTERS_DIR move out of the
// profile, and the record the manifest keeps of each one that was backed up.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/root.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarn_adopt::overrides {

struct Variable {
    std::string_view env;
    Root root;
    std::string_view folder; // the same data's name inside a profile
};

// In this order: it decides inventory order and backup folder names.
inline constexpr std::array<Variable, 3> kVariables{{
    {"QUARN_TRACKS_DIR", Root::Tracks, "tracks"},
    {"QUARN_PLUGINS_DIR", Root::Plugins, "plugins"},
    {"QUARN_ADAPTERS_DIR", Root::Adapters, "adapters"},
}};

// The table row of an override root; null for P and H.
const Variable* variable_of(Root root);

struct OverrideRoots {
    Root root = Root::Tracks;
    std::string env;
    std::string path;
    std::string backup;

    static constexpr std::string_view json_name = "OverrideRoots";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{
            field("root", &OverrideRoots::root), field("env", &OverrideRoots::env),
            field("path", &OverrideRoots::path), field("backup", &OverrideRoots::backup)};
    }
    friend bool operator==(const OverrideRoots&, const OverrideRoots&) = default;
};

// `inner` is `outer` or lies inside it, component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The override folders in use, in table order.
Result<std::vector<std::pair<Root, std::filesystem::path>>>
resolve(const std::filesystem::path& profile, const std::filesystem::path& heavy,
        probes::Probes& probes);

} // namespace quarn_adopt::overrides

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_adopt::overrides::OverrideRoots);
