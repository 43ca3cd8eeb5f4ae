#pragma once
// One row of the planner's requirement table: one way to run one kind of job. The table lists
// the recipes of a job kind best first; a row this reader refuses makes the table unreadable.
#include "quarn_contract/recommend.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_planner::planner {

using quarn_contract::recommend::GpuVendor;
using quarn_contract::recommend::SetupBackend;
using quarn_json::field;

// Whether a recipe can be offered now or is only a candidate.
enum class RecipeAvailability : std::uint8_t { Available, Candidate };

// The unit of a quantity; a gigabyte is 1024 megabytes.
enum class Unit : std::uint8_t { Gb, Mb };

} // namespace quarn_planner::planner

template <> struct quarn_json::EnumTags<quarn_planner::planner::RecipeAvailability> {
    static constexpr std::array<std::string_view, 2> tags{"available", "candidate"};
};
template <> struct quarn_json::EnumTags<quarn_planner::planner::Unit> {
    static constexpr std::array<std::string_view, 2> tags{"GB", "MB"};
};

namespace quarn_planner::planner {

// An amount of memory or disk with its unit and provenance, read strictly (unknown and repeated
// keys refused). Whether the source is blank and the value positive is the table's validation,
// not the reader's.
struct Quantity {
    double value = 0;
    Unit unit = Unit::Gb;
    std::string source;                 // where the figure comes from; never shown
    std::optional<std::string> what;    // what the amount is ("model weights"); never shown
    std::optional<std::string> display; // ready-made wording ("12 GB") that replaces the number

    bool operator==(const Quantity&) const = default;

    static constexpr std::string_view json_name = "Quantity";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_fields() {
        using Q = Quantity;
        return std::tuple{field("value", &Q::value), field("unit", &Q::unit),
                          field("source", &Q::source), field("what", &Q::what),
                          field("display", &Q::display)};
    }
};

// Read strictly (unknown and repeated keys refused), from an object or an array of the 17 values.
struct Recipe {
    std::string id;
    std::string label;
    std::string model;
    std::optional<std::string> plugin_id;
    SetupBackend backend = SetupBackend::Cpu;
    RecipeAvailability availability = RecipeAvailability::Candidate;
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> unavailable_source;
    std::optional<std::vector<std::string>> platforms; // "win32", "linux", "darwin-arm64", ...
    std::optional<std::string> platforms_source;
    std::optional<GpuVendor> gpu_vendor;
    std::optional<Quantity> min_vram;
    std::optional<Quantity> min_ram;
    std::vector<Quantity> disk; // missing: empty
    bool licence_notice = false;
    std::optional<std::string> downgrade; // what this recipe gives up against earlier ones
    std::optional<std::string> downgrade_source;

    static constexpr std::string_view json_name = "Recipe";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_fields() {
        using R = Recipe;
        return std::tuple{field("id", &R::id),
                          field("label", &R::label),
                          field("model", &R::model),
                          field("pluginId", &R::plugin_id),
                          field("backend", &R::backend),
                          field("availability", &R::availability),
                          field("unavailableReason", &R::unavailable_reason),
                          field("unavailableSource", &R::unavailable_source),
                          field("platforms", &R::platforms),
                          field("platformsSource", &R::platforms_source),
                          field("gpuVendor", &R::gpu_vendor),
                          field("minVram", &R::min_vram),
                          field("minRam", &R::min_ram),
                          field("disk", &R::disk).defaulted(),
                          field("licenceNotice", &R::licence_notice),
                          field("downgrade", &R::downgrade),
                          field("downgradeSource", &R::downgrade_source)};
    }
};

// Reads one row from the table's text (errors carry the place in the text).
quarn_json::Result<Recipe> read_recipe_row(quarn_json::In& in);

} // namespace quarn_planner::planner
