#include "quarn_adopt/inventory.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/overrides.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quarn_adopt::inventory {

namespace fs = std::filesystem;
using quarn_storage::UniqueFd;

std::vector<Root> Inventory::roots() const {
    std::vector<Root> out{Root::P};
    if (!fsx::same_path(heavy, profile)) out.push_back(Root::H);
    for (const auto& [root, folder] : overrides)
        out.push_back(root);
    return out;
}

fs::path Inventory::root_path(Root root) const {
    if (root == Root::H) return heavy;
    for (const auto& [r, folder] : overrides)
        if (r == root) return folder;
    return profile;
}

std::uint64_t Inventory::copy_bytes(Root root) const {
    std::uint64_t sum = 0;
    for (const auto& e : entries) {
        if (e.root != root) continue;
        switch (e.family) {
        case Family::Whole:
            sum += e.bytes;
            break;
        case Family::LogTail:
            sum += std::min(e.bytes, kLogTailBytes);
            break;
        case Family::Heavy:
            break;
        }
    }
    return sum;
}

namespace {

bool starts(std::string_view s, std::string_view p) {
    return s.starts_with(p);
}
bool ends(std::string_view s, std::string_view p) {
    return s.ends_with(p);
}

constexpr std::array<std::string_view, 12> kTopFiles{
    "install-id",           "Local State",           "stem-jobs.json",
    "local-model.json",     "perf-settings.json",    "processor-jobs.json",
    "model-licenses.json",  "engine-compute.json",   "renderer-prefs.json",
    "engine-defaults.json", "storage-location.json", "generation-queue.json"};

constexpr std::array<std::string_view, 5> kWalkedTop{"logs", "tracks", "plugins", "training",
                                                     "adapters"};

} // namespace

bool skip_dir(std::span<const std::string> c) {
    if (c.empty()) return false;
    if (c.size() == 1)
        return std::find(kWalkedTop.begin(), kWalkedTop.end(), c[0]) == kWalkedTop.end();
    if (c[0] == "tracks") return c.size() >= 4 && c[2] == "stems" && c[3] == ".staging";
    if (c[0] == "plugins") return c.size() >= 3 && ends(c[2], ".staging");
    if (c[0] == "training") return starts(c[1], "probe-") || starts(c[1], "pulldown-");
    if (c[0] == "adapters")
        return c[1] == "engine-root" || c[1] == ".removing" || c[1] == ".staging";
    return false;
}

std::optional<Family> classify(std::span<const std::string> c) {
    if (c.empty()) return std::nullopt;
    const std::string_view last = c.back();
    if (ends(last, ".tmp") || ends(last, ".part")) return std::nullopt;
    for (std::size_t n = 1; n < c.size(); ++n)
        if (skip_dir(c.first(n))) return std::nullopt;
    const std::size_t n = c.size();
    if (n == 1) {
        const bool named = std::find(kTopFiles.begin(), kTopFiles.end(), last) != kTopFiles.end();
        if (named || (starts(last, "cloud-provider") && ends(last, ".json")) ||
            (starts(last, "cloud-models-") && ends(last, ".json")) || starts(last, "diag-") ||
            ends(last, ".corrupt"))
            return Family::Whole;
        return std::nullopt;
    }
    if (c[0] == "logs") {
        if (n == 2 && ends(last, ".log")) return Family::LogTail;
        return std::nullopt;
    }
    if (c[0] == "tracks") {
        if (n == 2 && ends(last, ".wav")) return Family::Heavy;
        if (n >= 3 && c[1].size() >= 9 && starts(c[1], ".") && ends(c[1], ".deleting"))
            return Family::Whole;
        if (n == 3 && (last == "audio.wav" || last == "preview.wav")) return Family::Heavy;
        if (n == 5 && c[2] == "stems" && ends(last, ".wav")) return Family::Heavy;
        return Family::Whole;
    }
    if (c[0] == "training") return n >= 3 ? Family::Heavy : Family::Whole;
    if (c[0] == "adapters") {
        if (n == 4 && c[1] == "items") return ends(last, ".json") ? Family::Whole : Family::Heavy;
        return Family::Whole;
    }
    if (c[0] == "plugins") return n >= 4 ? Family::Heavy : Family::Whole;
    return std::nullopt;
}

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::string rel_of(std::span<const std::string> components, bool lead) {
    std::string rel;
    for (std::size_t i = lead ? 1 : 0; i < components.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += components[i];
    }
    return rel;
}

// One root, walked through descriptors: every folder is opened beneath the one it was listed
// in without following links, so a link planted after an entry was judged is never entered.
class Walk {
public:
    Walk(Root root, fs::path folder, std::vector<Entry>& entries, bool lead)
        : root_(root), base_(std::move(folder)), entries_(entries), lead_(lead) {}

    Result<void> run(std::vector<std::string> components) {
        UniqueFd fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return std::unexpected(AdoptError::io("reading " + path_text(base_), last_error()));
        components_ = std::move(components);
        return walk(std::move(fd), base_);
    }

private:
    Result<void> walk(UniqueFd fd, const fs::path& folder) {
        std::vector<std::string> names;
        {
            const auto listing = quarn_storage::tree::list_at(fd.get());
            if (listing.error)
                return std::unexpected(
                    AdoptError::io("reading " + path_text(folder), listing.error));
            for (const auto& entry : listing.entries)
                names.push_back(entry.name);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const fs::path path = folder / name;
            if (!quarn_storage::utf8::valid(name))
                return std::unexpected(
                    AdoptError::io_text(path_text(path), "file name is not valid Unicode"));
            components_.push_back(name);
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(AdoptError::io("reading " + path_text(path), last_error()));
            if (S_ISDIR(st.st_mode)) {
                if (!skip_dir(components_)) {
                    UniqueFd sub(::openat(fd.get(), name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!sub) {
                        if (errno == ELOOP || errno == ENOTDIR)
                            return std::unexpected(AdoptError(AdoptError::SymbolicLink{path}));
                        return std::unexpected(
                            AdoptError::io("reading " + path_text(path), last_error()));
                    }
                    if (auto walked = walk(std::move(sub), path); !walked) return walked;
                }
            } else if (S_ISLNK(st.st_mode)) {
                if (classify(components_) || !skip_dir(components_))
                    return std::unexpected(AdoptError(AdoptError::SymbolicLink{path}));
            } else if (const auto family = classify(components_)) {
                entries_.push_back(Entry{rel_of(components_, lead_),
                                         static_cast<std::uint64_t>(st.st_size), *family, root_});
            }
            components_.pop_back();
        }
        return {};
    }

    Root root_;
    fs::path base_;
    std::vector<Entry>& entries_;
    bool lead_;
    std::vector<std::string> components_;
};

} // namespace

Result<Roots> resolve_roots(const fs::path& profile, probes::Probes& probes) {
    // Read-only: a damaged settings file of the classic edition is reported, never set aside,
    // since nothing of the classic profile changes before its backup is sealed.
    const quarn_storage::storage::Storage storage(profile, std::nullopt, false);
    const auto data_dir = probes.data_dir_override();
    const auto view = storage.with_data_dir_override(
        data_dir ? std::optional<std::string_view>(*data_dir) : std::nullopt);
    auto location = view.storage_location();
    if (!location)
        return std::unexpected(
            AdoptError(AdoptError::StorageUnavailable{location.error().display()}));
    if (location->pending_data_path && !location->pending_data_path->empty())
        return std::unexpected(AdoptError(AdoptError::MovePending{*location->pending_data_path}));
    Roots roots;
    roots.heavy = fs::path(location->data_path);
    if (!fsx::same_path(roots.heavy, profile)) {
        std::error_code ec;
        if (!fs::is_directory(roots.heavy, ec))
            return std::unexpected(AdoptError(AdoptError::Disconnected{roots.heavy}));
    }
    auto resolved = overrides::resolve(profile, roots.heavy, probes);
    if (!resolved) return std::unexpected(resolved.error());
    roots.overrides = std::move(*resolved);
    return roots;
}

Result<Inventory> inventory(const fs::path& profile, probes::Probes& probes) {
    auto roots = resolve_roots(profile, probes);
    if (!roots) return std::unexpected(roots.error());
    Inventory inv;
    inv.profile = profile;
    inv.heavy = std::move(roots->heavy);
    inv.overrides = std::move(roots->overrides);
    if (auto walked = Walk(Root::P, profile, inv.entries, false).run({}); !walked)
        return std::unexpected(walked.error());
    if (!fsx::same_path(inv.heavy, profile))
        if (auto walked = Walk(Root::H, inv.heavy, inv.entries, false).run({}); !walked)
            return std::unexpected(walked.error());
    for (const auto& [root, folder] : inv.overrides) {
        const auto* variable = overrides::variable_of(root);
        if (auto walked =
                Walk(root, folder, inv.entries, true).run({std::string(variable->folder)});
            !walked)
            return std::unexpected(walked.error());
    }
    return inv;
}

} // namespace quarn_adopt::inventory
