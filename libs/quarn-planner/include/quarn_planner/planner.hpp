#pragma once
// The job planner: the requirement table of job kinds and their recipes (one way to run one kind
// of job each, best first), and the planning of every kind against the machine's facts, with the
// sentences that say why a recipe cannot run. Pure: no file, no process, no state.
#include "quarn_hardware/probe.hpp"

#include "quarn_contract/recommend.hpp"
#include "quarn_json/codec.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarn_planner::planner {

using quarn_contract::recommend::GpuVendor;
using quarn_contract::recommend::SetupBackend;
using quarn_json::field;

// Whether a recipe can be offered now or is only a candidate (identified, not yet packaged or
// tested: listed so that the planner can say why the job cannot be done yet).
enum class Availability : std::uint8_t { Available, Candidate };

// The unit of a quantity; a gigabyte is 1024 megabytes.
enum class Unit : std::uint8_t { Gb, Mb };

// The kinds of job the planner plans, in the fixed order of planning and of the checks.
enum class JobKind : std::uint8_t { Song, Stems, SfxLoop, Image, SpriteSheet, VideoShot };
inline constexpr std::array<JobKind, 6> kJobKinds{JobKind::Song,        JobKind::Stems,
                                                  JobKind::SfxLoop,     JobKind::Image,
                                                  JobKind::SpriteSheet, JobKind::VideoShot};
// The kind's name in error texts: "Song", "SfxLoop", ...
std::string_view kind_name(JobKind kind);

} // namespace quarn_planner::planner

template <> struct quarn_json::EnumTags<quarn_planner::planner::Availability> {
    static constexpr std::array<std::string_view, 2> tags{"available", "candidate"};
};
template <> struct quarn_json::EnumTags<quarn_planner::planner::Unit> {
    static constexpr std::array<std::string_view, 2> tags{"GB", "MB"};
};
template <> struct quarn_json::EnumTags<quarn_planner::planner::JobKind> {
    static constexpr std::array<std::string_view, 6> tags{"song",  "stems",        "sfx_loop",
                                                          "image", "sprite_sheet", "video_shot"};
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

    // The amount in megabytes (gigabytes times 1024).
    double megabytes() const;
    // The display text when there is one; else the value with at most two decimals and the unit:
    // "6.19 GB", "835 MB", "0.7 GB".
    std::string words() const;

    static constexpr std::string_view json_name = "Quantity";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using Q = Quantity;
        return quarn_json::Fields{field("value", &Q::value), field("unit", &Q::unit),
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
    Availability availability = Availability::Candidate;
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
    template <class = void> static constexpr auto json_fields() {
        using R = Recipe;
        return quarn_json::Fields{field("id", &R::id),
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

// One job kind of the table: its recipes best first (the planner prefers an earlier one).
struct JobRequirements {
    JobKind kind = JobKind::Song;
    std::string label; // the activity, written to stand inside a sentence ("making songs")
    std::optional<std::string> no_recipe_reason; // the sentence when the kind has no recipe
    std::optional<std::string> no_recipe_source;
    std::vector<Recipe> recipes; // may be empty

    static constexpr std::string_view json_name = "JobRequirements";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using J = JobRequirements;
        return quarn_json::Fields{field("kind", &J::kind), field("label", &J::label),
                                  field("noRecipeReason", &J::no_recipe_reason),
                                  field("noRecipeSource", &J::no_recipe_source),
                                  field("recipes", &J::recipes)};
    }
};

class PlannerError;

// The requirement table: what each recipe of each job kind needs. Built into the program as
// JSON text and read and checked again on every planning call.
struct RequirementTable {
    std::uint32_t version = 1;
    std::string about; // free description, never used
    std::vector<JobRequirements> job_kinds;

    // Reads the text as one JSON document and checks it; the first problem is the error.
    static std::expected<RequirementTable, PlannerError> from_json(std::string_view text);
    // The rules `from_json` checks after reading: the version, each kind once and not empty
    // without a reason, recipe ids unique across the table, quantities with a source and a
    // positive value, known platform targets, candidates with a reason, available recipes with a
    // pack, no graphics memory for a processor recipe, and every kind present.
    std::expected<void, PlannerError> validate() const;

    static constexpr std::string_view json_name = "RequirementTable";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using T = RequirementTable;
        return quarn_json::Fields{field("version", &T::version),
                                  field("about", &T::about).defaulted(),
                                  field("jobKinds", &T::job_kinds)};
    }
};

// The requirement table built into the program.
extern const std::string_view kBuiltInTable;

// The error of reading the table, and so of planning.
class PlannerError {
public:
    struct InvalidJson {
        std::string reader_error; // the JSON reader's text
    };
    struct UnsupportedVersion {
        std::uint32_t version = 0;
    };
    struct DuplicateJobKind {
        JobKind kind;
    };
    struct MissingJobKind {
        JobKind kind;
    };
    struct DuplicateRecipeId {
        std::string id;
    };
    struct InvalidRecipe {
        std::string id;
        std::string message; // one of the fixed texts of the table's rules
    };
    struct EmptyJobKind {
        JobKind kind;
    };
    using Value = std::variant<InvalidJson, UnsupportedVersion, DuplicateJobKind, MissingJobKind,
                               DuplicateRecipeId, InvalidRecipe, EmptyJobKind>;

    template <class V>
    requires std::is_constructible_v<Value, V> PlannerError(V v) : value_(std::move(v)) {}

    const Value& value() const noexcept { return value_; }
    template <class V> const V* get() const { return std::get_if<V>(&value_); }

    // "requirement table is not valid JSON: ...", "recipe <id>: <message>", ...
    std::string display() const;

private:
    Value value_;
};

// ---- Planning --------------------------------------------------------------------------------

// An installed plug-in pack; only the identifier is used.
struct InstalledPack {
    std::string plugin_id;
    std::string active_version;

    bool operator==(const InstalledPack&) const = default;

    static constexpr std::string_view json_name = "InstalledPack";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("pluginId", &InstalledPack::plugin_id),
                                  field("activeVersion", &InstalledPack::active_version)};
    }
};

// What the planner knows of the machine: the hardware report's keys inline, the free disk space
// in megabytes (1 MB = 1,048,576 bytes) and the installed packs; an absent one is unknown and its
// check is skipped. Read from an object only; a missing "rosetta" reads as false.
struct PlannerFacts {
    quarn_hardware::probe::HardwareReport report;
    std::optional<std::uint64_t> free_disk_mb;
    std::optional<std::vector<InstalledPack>> installed;

    bool operator==(const PlannerFacts&) const = default;

    static constexpr std::string_view json_name = "PlannerFacts";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using F = PlannerFacts;
        using R = quarn_hardware::probe::HardwareReport;
        return quarn_json::Fields{field("os", &F::report, &R::os),
                                  field("arch", &F::report, &R::arch),
                                  field("cpu", &F::report, &R::cpu).null_when_absent(),
                                  field("memoryMb", &F::report, &R::memory_mb),
                                  field("rosetta", &F::report, &R::rosetta).defaulted(),
                                  field("gpus", &F::report, &R::gpus),
                                  field("freeDiskMb", &F::free_disk_mb).null_when_absent(),
                                  field("installed", &F::installed).null_when_absent()};
    }
};

// Why one recipe cannot run here, ranked Unsupported < Memory < Disk.
enum class BlockerKind : std::uint8_t { Unsupported, Memory, Disk };

struct Blocker {
    std::string message; // a full sentence for the user
    BlockerKind kind = BlockerKind::Unsupported;

    bool operator==(const Blocker&) const = default;
};

// A recipe as the user is told of it.
struct RecipeRef {
    std::string id;
    std::string label; // as in the table, not capitalised
    std::string model;
    std::optional<std::string> plugin_id; // null when the recipe has none
    SetupBackend backend = SetupBackend::Cpu;
    bool licence_notice = false;
    std::optional<bool> installed; // left out when the installed packs are unknown

    bool operator==(const RecipeRef&) const = default;

    // The table's fields; `installed` unknown.
    static RecipeRef from(const Recipe& recipe);

    static constexpr std::string_view json_name = "RecipeRef";
    template <class = void> static constexpr auto json_fields() {
        using R = RecipeRef;
        return quarn_json::Fields{field("id", &R::id),
                                  field("label", &R::label),
                                  field("model", &R::model),
                                  field("pluginId", &R::plugin_id).null_when_absent(),
                                  field("backend", &R::backend),
                                  field("licenceNotice", &R::licence_notice),
                                  field("installed", &R::installed)};
    }
};

struct SkippedRecipe {
    std::string recipe_id;
    std::string reason; // the blocker's sentence

    bool operator==(const SkippedRecipe&) const = default;

    static constexpr std::string_view json_name = "SkippedRecipe";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("recipeId", &SkippedRecipe::recipe_id),
                                  field("reason", &SkippedRecipe::reason)};
    }
};

// "runnable": the recipe runs without a compromise.
struct Runnable {
    RecipeRef recipe;
    bool operator==(const Runnable&) const = default;
};
// "runnable-degraded": a fallback runs; what it gives up and why nothing better runs.
struct RunnableDegraded {
    RecipeRef recipe;
    std::string downgrade;
    std::string why;
    bool operator==(const RunnableDegraded&) const = default;
};
// "not-runnable": one sentence saying why.
struct NotRunnable {
    std::string reason;
    bool operator==(const NotRunnable&) const = default;
};
using JobOutcome = std::variant<Runnable, RunnableDegraded, NotRunnable>;

struct JobPlan {
    JobKind kind = JobKind::Song;
    JobOutcome outcome;
    std::vector<RecipeRef> opt_in;      // would run but carry a licence notice, table order
    std::vector<SkippedRecipe> skipped; // every recipe that cannot run, table order

    bool operator==(const JobPlan&) const = default;
};

struct Plan {
    std::vector<JobPlan> jobs;      // song, stems, sfx_loop, image, sprite_sheet, video_shot
    bool disk_checked = false;      // the facts carried the free disk space
    bool installed_checked = false; // the facts carried the installed packs

    bool operator==(const Plan&) const = default;
};

// {"kind", "status" and the outcome's own keys, "optIn", "skipped"}.
quarn_json::Value to_value(const JobPlan& plan);
// {"jobs", "diskChecked", "installedChecked"}.
quarn_json::Value to_value(const Plan& plan);

// Every job kind planned against the facts, from the built-in table. Fails only when that table
// does not read or check.
std::expected<Plan, PlannerError> plan(const PlannerFacts& facts);
// The same over a given table.
std::expected<Plan, PlannerError> plan(std::string_view table_text, const PlannerFacts& facts);

// One kind: every recipe checked; the first passing recipe without a licence notice is chosen.
JobPlan plan_job(const JobRequirements& kind, const PlannerFacts& facts);

// Why the recipe cannot run here, or none: candidate, platform, graphics device and its memory,
// system memory, then free disk space (an installed pack needs none).
std::optional<Blocker> check(const Recipe& recipe, const PlannerFacts& facts);

// Whole megabytes as words: below 1024 "835 MB"; else gigabytes to one decimal, rounded down
// (or up to the next tenth with `up`), a zero tenth left out: "7.5 GB", "12 GB".
std::string mb_words_rounded(std::uint64_t mb, bool up);

// A platform target as words: "win32-x64" is "Windows x64", "darwin-arm64" "macOS (Apple
// Silicon)", "linux" "Linux".
std::string target_words(std::string_view target);

} // namespace quarn_planner::planner

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_planner::planner::Quantity);
QUARN_JSON_EXTERN_RECORD(quarn_planner::planner::Recipe);
QUARN_JSON_EXTERN_RECORD(quarn_planner::planner::InstalledPack);
QUARN_JSON_EXTERN_RECORD(quarn_planner::planner::PlannerFacts);
