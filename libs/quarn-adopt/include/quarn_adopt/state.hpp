#pragma once
// Where a profile folder stands with respect to adoption, asked at start before the Core
// exists, and the adoption marker "wevo-adopted.json" that says the profile is adopted and where
// its backup lies. Also the two time texts adoption records and folder names use.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_adopt::state {

inline constexpr std::string_view kMarkerFile = "wevo-adopted.json";
inline constexpr std::string_view kBackupPrefix = "shell-adopt-";

using Time = std::chrono::system_clock::time_point;

struct Marker {
    std::uint32_t version = 1;
    std::string adopted_at;
    std::optional<std::string> backup;
    std::optional<std::string> sealed;

    static constexpr std::string_view json_name = "Marker";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("version", &Marker::version),
                                  field("adoptedAt", &Marker::adopted_at),
                                  field("backup", &Marker::backup).null_when_absent(),
                                  field("sealed", &Marker::sealed).null_when_absent()};
    }
    friend bool operator==(const Marker&, const Marker&) = default;
};

struct Fresh {};
struct Classic {
    std::optional<std::filesystem::path> backup; // the newest sealed backup beside the profile
};
struct ClassicRunning {
    std::string description;
};
struct Adopted {
    Marker marker;
};
struct Interrupted {
    std::vector<std::filesystem::path> backups;
};
struct ProfileInUse {
    std::string description;
};
struct Failed {
    AdoptError error;
};
using State =
    std::variant<Fresh, Classic, ClassicRunning, Adopted, Interrupted, ProfileInUse, Failed>;

// Never fails: failures become Failed.
State detect(const std::filesystem::path& profile, probes::Probes& probes);
Result<Marker> init_fresh(const std::filesystem::path& profile, Time now);
std::optional<Marker> read_marker(const std::filesystem::path& profile);
Result<void> write_marker(const std::filesystem::path& profile, const Marker& marker);

// RFC 3339 in UTC with milliseconds (truncated) and "Z".
std::string iso(Time time);
// "%Y%m%dT%H%M%S" of the UTC time.
std::string stamp(Time time);

} // namespace quarn_adopt::state
