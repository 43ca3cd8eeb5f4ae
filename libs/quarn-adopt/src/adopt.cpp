#include "quarn_adopt/adopt.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/steps.hpp"
#include "quarn_adopt/verify.hpp"
#include "quarn_storage/crash_point.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quarn_adopt::adopt {

namespace fs = std::filesystem;
using manifest::Manifest;
namespace crash_point = quarn_storage::crash_point;

namespace {

Result<void> check_locks(const fs::path& profile, probes::Probes& probes) {
    if (auto held = probes::held_by(probes.electron_lock(profile)))
        return std::unexpected(AdoptError(AdoptError::ClassicRunning{*held}));
    if (auto held = probes::held_by(probes.wevo_lock(profile)))
        return std::unexpected(AdoptError(AdoptError::ProfileInUse{*held}));
    return {};
}

// Each backup folder is made by itself: its parent must be there and it must not.
Result<void> make_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0777) != 0)
        return std::unexpected(AdoptError::io("creating " + path_text(folder),
                                              std::error_code(errno, std::system_category())));
    return fsx::sync_dir(folder.parent_path());
}

// Steps that leave a backup folder behind, cleaned up by the caller when they fail.
Result<void> record_and_verify(const fs::path& profile, const inventory::Inventory& inv,
                               Manifest& m, std::vector<copy::Budget>& budgets,
                               probes::Probes& probes) {
    const fs::path main = m.roots.backup;
    if (auto planned = m.write(main / manifest::kPlanFile); !planned) return planned;
    crash_point::reach("adopt.planned");
    if (m.roots.heavy_backup)
        if (auto made = make_folder(*m.roots.heavy_backup); !made) return made;
    for (const auto& o : m.roots.overrides)
        if (auto made = make_folder(o.backup); !made) return made;
    auto records = steps::back_up(inv, m, budgets, probes);
    if (!records) return std::unexpected(records.error());
    m.files = std::move(*records);
    if (auto recorded = m.write(main / manifest::kManifestFile); !recorded) return recorded;
    crash_point::reach("adopt.recorded");
    probes.before_verify(main);
    if (auto verified = verify::verify_files(m, probes, true); !verified) return verified;
    return check_locks(profile, probes);
}

// The run's backup folders under one stamp. A second run within the second of an earlier one
// (an adoption after a restore, say) finds that run's folders under the stamp of `now`: it takes
// the stamp of the first second after it whose folders are all free, so the names keep their
// form and their time order and no run fails on another's folder.
Result<void> name_backups(Manifest& m, const inventory::Inventory& inv,
                          const fs::path& profile_parent, state::Time now) {
    constexpr int kSeconds = 3600;
    for (int later = 0; later < kSeconds; ++later) {
        const std::string stamp = state::stamp(now + std::chrono::seconds(later));
        std::vector<fs::path> folders{profile_parent / (std::string(state::kBackupPrefix) + stamp)};
        m.roots.backup = path_text(folders.front());
        m.roots.heavy_backup.reset();
        m.roots.overrides.clear();
        if (!fsx::same_path(inv.heavy, inv.profile)) {
            auto parent = fsx::parent_of(inv.heavy);
            if (!parent) return std::unexpected(parent.error());
            folders.push_back(*parent / ("quarn-adopt-" + stamp));
            m.roots.heavy_backup = path_text(folders.back());
        }
        for (const auto& [root, folder] : inv.overrides) {
            auto parent = fsx::parent_of(folder);
            if (!parent) return std::unexpected(parent.error());
            const auto* variable = overrides::variable_of(root);
            folders.push_back(*parent /
                              ("quarn-adopt-" + stamp + "-" + std::string(variable->folder)));
            m.roots.overrides.push_back(
                {root, std::string(variable->env), path_text(folder), path_text(folders.back())});
        }
        const bool free = std::none_of(folders.begin(), folders.end(), [](const fs::path& f) {
            struct stat st {};
            return ::lstat(f.c_str(), &st) == 0 || errno != ENOENT;
        });
        if (free) return {};
    }
    return std::unexpected(
        AdoptError::io("creating " + m.roots.backup, std::make_error_code(std::errc::file_exists)));
}

} // namespace

Result<state::Marker> seal_marker(const fs::path& profile, const fs::path& backup,
                                  const Manifest& manifest, state::Time now) {
    state::Marker marker{1, state::iso(now), path_text(backup), manifest.sealed};
    if (auto written = state::write_marker(profile, marker); !written)
        return std::unexpected(written.error());
    return marker;
}

Result<Adoption> adopt(const fs::path& profile, const AdoptOptions& options,
                       probes::Probes& probes) {
    if (auto locks = check_locks(profile, probes); !locks) return std::unexpected(locks.error());
    auto inv = inventory::inventory(profile, probes);
    if (!inv) return std::unexpected(inv.error());
    auto profile_parent = fsx::parent_of(profile);
    if (!profile_parent) return std::unexpected(profile_parent.error());
    Manifest m;
    m.created_at = state::iso(options.now);
    m.wevo_version = options.shell_version;
    m.roots.p = path_text(profile);
    m.roots.h = path_text(inv->heavy);
    auto named = name_backups(m, *inv, *profile_parent, options.now);
    if (!named) return std::unexpected(named.error());
    const fs::path main(m.roots.backup);
    for (const auto& e : inv->entries)
        m.files.push_back({e.root, e.rel, 0, std::nullopt, manifest::StoredMode::Copy, {}, {}});
    auto budgets = steps::budgets(*inv, m, options, probes);
    if (!budgets) return std::unexpected(budgets.error());
    if (auto made = make_folder(main); !made) return std::unexpected(made.error());
    if (auto done = record_and_verify(profile, *inv, m, *budgets, probes); !done) {
        if (auto cleaned = verify::remove_by_list(main); !cleaned)
            return std::unexpected(cleaned.error());
        return std::unexpected(done.error());
    }
    m.sealed = m.seal();
    if (auto sealed = m.write(main / manifest::kManifestFile); !sealed)
        return std::unexpected(sealed.error());
    crash_point::reach("adopt.sealed");
    if (auto removed = fsx::remove_named(main / manifest::kPlanFile); !removed)
        return std::unexpected(removed.error());
    auto marker = seal_marker(profile, main, m, options.now);
    if (!marker) return std::unexpected(marker.error());
    Adoption out{main, std::nullopt, {}, std::move(*marker)};
    if (m.roots.heavy_backup) out.heavy_backup = fs::path(*m.roots.heavy_backup);
    for (const auto& o : m.roots.overrides)
        out.override_backups.emplace_back(o.backup);
    return out;
}

Result<Adoption> accept_backup(const fs::path& profile, const fs::path& backup, state::Time now,
                               probes::Probes& probes) {
    if (auto locks = check_locks(profile, probes); !locks) return std::unexpected(locks.error());
    auto m = verify::verify_backup(backup, probes);
    if (!m) return std::unexpected(m.error());
    // The backup must be of this profile: the same folder by identity, whatever its spelling.
    const auto recorded = probes.file_id(m->roots.p);
    const auto given = probes.file_id(profile);
    if (!recorded || !given || recorded->volume != given->volume || recorded->index != given->index)
        return std::unexpected(
            AdoptError(AdoptError::Damaged{backup, "the backup is of another profile"}));
    auto marker = seal_marker(profile, backup, *m, now);
    if (!marker) return std::unexpected(marker.error());
    Adoption out{backup, std::nullopt, {}, std::move(*marker)};
    if (m->roots.heavy_backup) out.heavy_backup = fs::path(*m->roots.heavy_backup);
    for (const auto& o : m->roots.overrides)
        out.override_backups.emplace_back(o.backup);
    return out;
}

} // namespace quarn_adopt::adopt
