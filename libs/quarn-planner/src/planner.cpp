#include "quarn_planner/planner.hpp"

#include "quarn_contract/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

namespace quarn_planner::planner {

namespace {

using quarn_contract::recommend::Accelerator;
using quarn_hardware::probe::GpuDevice;

constexpr std::array<std::string_view, 8> kTargets{"win32",       "linux",       "darwin",
                                                   "win32-x64",   "linux-x64",   "darwin-x64",
                                                   "linux-arm64", "darwin-arm64"};

bool blank(const std::optional<std::string>& text) {
    return !text || quarn_contract::unicode::is_blank(*text);
}

std::string os_words(std::string_view os) {
    if (os == "win32") return "Windows";
    if (os == "linux") return "Linux";
    if (os == "darwin") return "macOS";
    return std::string(os);
}

// Does the platform target name this report's system (and architecture, when it has one)?
bool target_matches(std::string_view target, const quarn_hardware::probe::HardwareReport& report) {
    const auto dash = target.find('-');
    if (dash == std::string_view::npos) return target == report.os;
    return target.substr(0, dash) == report.os && target.substr(dash + 1) == report.arch;
}

// "A", "A and B", "A, B and C".
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
        out += words[i];
    }
    return out;
}

// The compute interface named like a graphics backend; none for the processor.
std::optional<Accelerator> interface_of(SetupBackend backend) {
    switch (backend) {
    case SetupBackend::Cuda:
        return Accelerator::Cuda;
    case SetupBackend::Vulkan:
        return Accelerator::Vulkan;
    case SetupBackend::Metal:
        return Accelerator::Metal;
    case SetupBackend::Cpu:
        break;
    }
    return std::nullopt;
}

const GpuDevice* choose_device(const Recipe& recipe,
                               const quarn_hardware::probe::HardwareReport& report) {
    if (recipe.gpu_vendor) {
        for (const auto& gpu : report.gpus)
            if (gpu.vendor == *recipe.gpu_vendor) return &gpu;
        return nullptr;
    }
    const auto api = interface_of(recipe.backend);
    const GpuDevice* chosen = nullptr;
    for (const auto& gpu : report.gpus) {
        if (!api || std::find(gpu.apis.begin(), gpu.apis.end(), *api) == gpu.apis.end()) continue;
        // Unknown memory counts as 0; only strictly more memory replaces the first of equals.
        if (!chosen || gpu.memory_mb.value_or(0) > chosen->memory_mb.value_or(0)) chosen = &gpu;
    }
    return chosen;
}

std::string device_words(const Recipe& recipe) {
    if (recipe.gpu_vendor == GpuVendor::Apple) return "Apple Silicon graphics";
    switch (recipe.backend) {
    case SetupBackend::Cuda:
        return "an NVIDIA graphics card";
    case SetupBackend::Vulkan:
        return "a graphics card that works through Vulkan";
    default:
        return "a graphics card that works through Metal";
    }
}

bool installed(const Recipe& recipe, const PlannerFacts& facts) {
    if (!facts.installed || !recipe.plugin_id) return false;
    return std::any_of(facts.installed->begin(), facts.installed->end(),
                       [&](const InstalledPack& p) { return p.plugin_id == *recipe.plugin_id; });
}

RecipeRef ref_of(const Recipe& recipe, const PlannerFacts& facts) {
    RecipeRef ref = RecipeRef::from(recipe);
    if (facts.installed) ref.installed = installed(recipe, facts);
    return ref;
}

Blocker blocker(std::string message, BlockerKind kind) {
    return Blocker{std::move(message), kind};
}

// The blocker with the highest kind, the last of equals.
const Blocker* highest(const std::vector<const Blocker*>& blockers) {
    const Blocker* best = nullptr;
    for (const auto* b : blockers)
        if (!best || b->kind >= best->kind) best = b;
    return best;
}

} // namespace

std::string_view kind_name(JobKind kind) {
    switch (kind) {
    case JobKind::Song:
        return "Song";
    case JobKind::Stems:
        return "Stems";
    case JobKind::SfxLoop:
        return "SfxLoop";
    case JobKind::Image:
        return "Image";
    case JobKind::SpriteSheet:
        return "SpriteSheet";
    case JobKind::VideoShot:
        break;
    }
    return "VideoShot";
}

quarn_json::Result<Recipe> read_recipe_row(quarn_json::In& in) {
    return quarn_json::read<Recipe>(in);
}

double Quantity::megabytes() const {
    return unit == Unit::Gb ? value * 1024 : value;
}

std::string Quantity::words() const {
    if (display) return *display;
    // glibc rounds the exact binary value to the hundredth, an exact tie to the even digit.
    char buf[400];
    const int len = std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string number(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
    while (!number.empty() && number.back() == '0')
        number.pop_back();
    if (!number.empty() && number.back() == '.') number.pop_back();
    return number + " " + std::string(quarn_json::tag_of(unit));
}

std::string PlannerError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InvalidJson>)
                return "requirement table is not valid JSON: " + e.reader_error;
            else if constexpr (std::is_same_v<E, UnsupportedVersion>)
                return "requirement table version " + std::to_string(e.version) +
                       " is not supported (expected 1)";
            else if constexpr (std::is_same_v<E, DuplicateJobKind>)
                return "requirement table lists job kind " + std::string(kind_name(e.kind)) +
                       " more than once";
            else if constexpr (std::is_same_v<E, MissingJobKind>)
                return "requirement table has no entry for job kind " +
                       std::string(kind_name(e.kind));
            else if constexpr (std::is_same_v<E, DuplicateRecipeId>)
                return "recipe id " + e.id + " appears more than once";
            else if constexpr (std::is_same_v<E, InvalidRecipe>)
                return "recipe " + e.id + ": " + e.message;
            else
                return "job kind " + std::string(kind_name(e.kind)) +
                       " has no recipes and no noRecipeReason";
        },
        value_);
}

std::expected<RequirementTable, PlannerError> RequirementTable::from_json(std::string_view text) {
    auto table = quarn_json::from_text<RequirementTable>(text);
    if (!table) return std::unexpected(PlannerError::InvalidJson{table.error().display()});
    if (auto valid = table->validate(); !valid) return std::unexpected(valid.error());
    return std::move(*table);
}

std::expected<void, PlannerError> RequirementTable::validate() const {
    if (version != 1) return std::unexpected(PlannerError::UnsupportedVersion{version});
    std::set<JobKind> kinds;
    std::set<std::string_view> ids;
    for (const auto& entry : job_kinds) {
        if (!kinds.insert(entry.kind).second)
            return std::unexpected(PlannerError::DuplicateJobKind{entry.kind});
        if (entry.recipes.empty() && blank(entry.no_recipe_reason))
            return std::unexpected(PlannerError::EmptyJobKind{entry.kind});
        for (const auto& recipe : entry.recipes) {
            if (!ids.insert(recipe.id).second)
                return std::unexpected(PlannerError::DuplicateRecipeId{recipe.id});
            auto invalid = [&](std::string message) {
                return std::unexpected(PlannerError::InvalidRecipe{recipe.id, std::move(message)});
            };
            std::vector<const Quantity*> quantities;
            if (recipe.min_vram) quantities.push_back(&*recipe.min_vram);
            if (recipe.min_ram) quantities.push_back(&*recipe.min_ram);
            for (const auto& q : recipe.disk)
                quantities.push_back(&q);
            for (const auto* q : quantities) {
                if (quarn_contract::unicode::is_blank(q->source))
                    return invalid("a number has no source");
                if (!std::isfinite(q->value) || !(q->value > 0))
                    return invalid("a number is not positive");
            }
            if (recipe.platforms) {
                if (recipe.platforms->empty()) return invalid("platforms is empty");
                for (const auto& target : *recipe.platforms)
                    if (std::find(kTargets.begin(), kTargets.end(), target) == kTargets.end())
                        return invalid("unknown platform target");
            }
            if (recipe.availability == Availability::Candidate && blank(recipe.unavailable_reason))
                return invalid("a candidate recipe needs unavailableReason");
            if (recipe.availability == Availability::Available && !recipe.plugin_id)
                return invalid("an available recipe needs pluginId");
            if (recipe.backend == SetupBackend::Cpu && recipe.min_vram)
                return invalid("a CPU recipe cannot require graphics memory");
        }
    }
    for (auto kind : kJobKinds)
        if (!kinds.contains(kind)) return std::unexpected(PlannerError::MissingJobKind{kind});
    return {};
}

RecipeRef RecipeRef::from(const Recipe& recipe) {
    return RecipeRef{recipe.id,      recipe.label,          recipe.model, recipe.plugin_id,
                     recipe.backend, recipe.licence_notice, std::nullopt};
}

std::string mb_words_rounded(std::uint64_t mb, bool up) {
    if (mb < 1024) return std::to_string(mb) + " MB";
    // mb × 10 ÷ 1024 in two steps, so that no product overflows.
    std::uint64_t tenths = (mb / 1024) * 10 + (mb % 1024) * 10 / 1024;
    if (up && (mb % 1024) * 10 % 1024 != 0) ++tenths;
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " GB";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

std::string target_words(std::string_view target) {
    const auto dash = target.find('-');
    if (dash == std::string_view::npos) return os_words(target);
    if (target == "darwin-x64") return "macOS (Intel)";
    if (target == "darwin-arm64") return "macOS (Apple Silicon)";
    return os_words(target.substr(0, dash)) + " " + std::string(target.substr(dash + 1));
}

std::optional<Blocker> check(const Recipe& recipe, const PlannerFacts& facts) {
    const auto& report = facts.report;
    const std::string label = quarn_contract::unicode::upper_first(recipe.label);

    if (recipe.availability == Availability::Candidate)
        return blocker(recipe.unavailable_reason.value_or(label + " is not available yet."),
                       BlockerKind::Unsupported);

    if (recipe.platforms) {
        const bool here =
            std::any_of(recipe.platforms->begin(), recipe.platforms->end(),
                        [&](const std::string& t) { return target_matches(t, report); });
        if (!here) {
            std::vector<std::string> words;
            for (const auto& t : *recipe.platforms)
                words.push_back(target_words(t));
            return blocker(label + " is available for " + join_words(words) +
                               " only; this computer is " +
                               target_words(report.os + "-" + report.arch) + ".",
                           BlockerKind::Unsupported);
        }
    }

    if (recipe.backend != SetupBackend::Cpu) {
        const GpuDevice* device = choose_device(recipe, report);
        if (!device)
            return blocker(label + " needs " + device_words(recipe) + ", and none was found.",
                           BlockerKind::Unsupported);
        if (recipe.min_vram) {
            if (!device->memory_mb)
                return blocker(label + " needs about " + recipe.min_vram->words() +
                                   " of graphics memory, and Quarn could not read how much your " +
                                   device->name + " has.",
                               BlockerKind::Unsupported);
            if (static_cast<double>(*device->memory_mb) < recipe.min_vram->megabytes())
                return blocker(label + " needs about " + recipe.min_vram->words() +
                                   " of graphics memory, and your " + device->name + " has " +
                                   mb_words_rounded(*device->memory_mb, false) + ".",
                               BlockerKind::Memory);
        }
    }

    if (recipe.min_ram && static_cast<double>(report.memory_mb) < recipe.min_ram->megabytes())
        return blocker(label + " needs about " + recipe.min_ram->words() +
                           " of memory, and this computer has " +
                           mb_words_rounded(report.memory_mb, false) + ".",
                       BlockerKind::Memory);

    if (installed(recipe, facts)) return std::nullopt; // an installed pack downloads nothing
    if (!facts.free_disk_mb) return std::nullopt;
    double need = 0;
    for (const auto& q : recipe.disk)
        need += q.megabytes();
    if (need > static_cast<double>(*facts.free_disk_mb)) {
        const double whole = std::ceil(need);
        const std::uint64_t rounded = whole >= 18446744073709551616.0
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(whole);
        return blocker(label + " needs about " + mb_words_rounded(rounded, true) +
                           " of free disk space, and this computer has " +
                           mb_words_rounded(*facts.free_disk_mb, false) + " free.",
                       BlockerKind::Disk);
    }
    return std::nullopt;
}

JobPlan plan_job(const JobRequirements& kind, const PlannerFacts& facts) {
    JobPlan out;
    out.kind = kind.kind;
    std::vector<std::optional<Blocker>> results;
    results.reserve(kind.recipes.size());
    for (const auto& recipe : kind.recipes)
        results.push_back(check(recipe, facts));

    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < kind.recipes.size(); ++i) {
        const auto& recipe = kind.recipes[i];
        if (results[i]) {
            out.skipped.push_back(SkippedRecipe{recipe.id, results[i]->message});
        } else if (recipe.licence_notice) {
            out.opt_in.push_back(ref_of(recipe, facts));
        } else if (!chosen) {
            chosen = i;
        }
    }

    // Blockers of available recipes without a licence notice, before `end`.
    auto counted = [&](std::size_t end) {
        std::vector<const Blocker*> out;
        for (std::size_t i = 0; i < end; ++i)
            if (results[i] && kind.recipes[i].availability == Availability::Available &&
                !kind.recipes[i].licence_notice)
                out.push_back(&*results[i]);
        return out;
    };

    if (chosen) {
        const auto& recipe = kind.recipes[*chosen];
        if (!recipe.downgrade) {
            out.outcome = Runnable{ref_of(recipe, facts)};
            return out;
        }
        const Blocker* best = highest(counted(*chosen));
        std::string why =
            best && best->kind != BlockerKind::Unsupported
                ? best->message
                : "No graphics card that Quarn can use for " + kind.label + " was found.";
        out.outcome = RunnableDegraded{ref_of(recipe, facts), *recipe.downgrade, std::move(why)};
        return out;
    }

    if (const Blocker* best = highest(counted(kind.recipes.size()))) {
        out.outcome = NotRunnable{best->message};
        return out;
    }
    for (std::size_t i = 0; i < kind.recipes.size(); ++i) {
        if (kind.recipes[i].availability == Availability::Candidate) {
            out.outcome = NotRunnable{results[i]->message};
            return out;
        }
    }
    out.outcome = NotRunnable{
        kind.no_recipe_reason.value_or("Quarn has no recipe for " + kind.label + " yet.")};
    return out;
}

std::expected<Plan, PlannerError> plan(std::string_view table_text, const PlannerFacts& facts) {
    auto table = RequirementTable::from_json(table_text);
    if (!table) return std::unexpected(table.error());
    Plan out;
    for (auto kind : kJobKinds) {
        const auto entry =
            std::find_if(table->job_kinds.begin(), table->job_kinds.end(),
                         [kind](const JobRequirements& j) { return j.kind == kind; });
        out.jobs.push_back(plan_job(*entry, facts)); // validation ensures every kind is there
    }
    out.disk_checked = facts.free_disk_mb.has_value();
    out.installed_checked = facts.installed.has_value();
    return out;
}

std::expected<Plan, PlannerError> plan(const PlannerFacts& facts) {
    return plan(kBuiltInTable, facts);
}

quarn_json::Value to_value(const JobPlan& plan) {
    quarn_json::Object o;
    o.emplace("kind", quarn_json::to_value(plan.kind));
    std::visit(
        [&o](const auto& outcome) {
            using O = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<O, Runnable>) {
                o.emplace("status", "runnable");
                o.emplace("recipe", quarn_json::to_value(outcome.recipe));
            } else if constexpr (std::is_same_v<O, RunnableDegraded>) {
                o.emplace("status", "runnable-degraded");
                o.emplace("recipe", quarn_json::to_value(outcome.recipe));
                o.emplace("downgrade", outcome.downgrade);
                o.emplace("why", outcome.why);
            } else {
                o.emplace("status", "not-runnable");
                o.emplace("reason", outcome.reason);
            }
        },
        plan.outcome);
    o.emplace("optIn", quarn_json::to_value(plan.opt_in));
    o.emplace("skipped", quarn_json::to_value(plan.skipped));
    return quarn_json::Value(std::move(o));
}

quarn_json::Value to_value(const Plan& plan) {
    quarn_json::Array jobs;
    jobs.reserve(plan.jobs.size());
    for (const auto& job : plan.jobs)
        jobs.push_back(to_value(job));
    quarn_json::Object o;
    o.emplace("jobs", std::move(jobs));
    o.emplace("diskChecked", plan.disk_checked);
    o.emplace("installedChecked", plan.installed_checked);
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_planner::planner
