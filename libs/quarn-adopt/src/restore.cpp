#include "quarn_adopt/restore.hpp"

#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/stamp.hpp"
#include "quarn_adopt/verify.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace quarn_adopt::restore {

namespace fs = std::filesystem;
using manifest::FileRecord;
using manifest::Manifest;
using manifest::StoredMode;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

constexpr std::size_t kListCap = 256 * 1024 * 1024;

namespace document = quarn_storage::document;

document::Spec list_spec(const fs::path& folder) {
    return fsx::document_spec(folder / kListFile, kListCap, "restore list");
}

document::Verdict<RestoreList> judge_list(std::string_view text) {
    auto list = quarn_json::from_text<RestoreList>(text);
    if (!list) return document::Unparsable{list.error().display()};
    return std::move(*list);
}

std::string label_of(Root root) {
    switch (root) {
    case Root::Tracks:
        return "tracks";
    case Root::Plugins:
        return "plugins";
    case Root::Adapters:
        return "adapters";
    default:
        return "override";
    }
}

struct Aside {
    Root root;
    fs::path folder;
    RestoreList list;
};

// The set-aside folder a root's live files go to: its own, else the profile's.
std::size_t aside_of(const std::vector<Aside>& asides, Root root) {
    for (std::size_t i = 0; i < asides.size(); ++i)
        if (asides[i].root == root) return i;
    return 0;
}

Result<void> restore_record(const Manifest& m, const FileRecord& r,
                            const std::vector<Aside>& asides, probes::Probes& probes) {
    const fs::path source_root = m.source_root(r.root);
    const fs::path source = m.source_path(r);
    const fs::path entry = m.backup_entry(r);
    std::error_code ec;
    fs::create_directories(source_root, ec);
    if (ec) return std::unexpected(AdoptError::io("creating " + path_text(source_root), ec));
    auto root_fd = fsx::open_root(source_root);
    if (!root_fd) return std::unexpected(root_fd.error());
    auto parent = fsx::open_parent(root_fd->get(), source_root, r.rel, true);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    const bool exists =
        ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const copy::Place from{m.backup_root(r.root), r.rel};
    const copy::Place to{source_root, r.rel};
    if (r.mode == StoredMode::Link) {
        if (exists) return {};
        if (probes.link(entry, source)) return {};
        auto copied = copy::copy_hashed(from, to, 0, probes);
        if (!copied) return std::unexpected(copied.error());
        return {};
    }
    if (exists) {
        const Aside& aside = asides[aside_of(asides, r.root)];
        auto aside_fd = fsx::open_root(aside.folder);
        if (!aside_fd) return std::unexpected(aside_fd.error());
        auto place = fsx::open_parent(aside_fd->get(), aside.folder, r.rel, true);
        if (!place) return std::unexpected(place.error());
        if (::renameat(parent->first.get(), parent->second.c_str(), place->first.get(),
                       place->second.c_str()) != 0)
            return std::unexpected(AdoptError::io("moving " + path_text(source), last_error()));
        // The user's file has its set-aside name on the device before the backup's copy takes
        // its old one (whose folder the copy syncs): a power cut never loses both.
        const fs::path held = (aside.folder / r.rel).parent_path();
        if (auto synced = quarn_storage::atomic::sync_open_fd(place->first.get(), held); !synced)
            return std::unexpected(AdoptError::io("syncing " + path_text(held), synced.error()));
    }
    auto copied = copy::copy_hashed(from, to, 0, probes);
    if (!copied) return std::unexpected(copied.error());
    if (!r.sha256 || copied->sha256 != *r.sha256)
        return std::unexpected(AdoptError(AdoptError::Mismatch{source}));
    return {};
}

bool same_folder(const fs::path& a, const fs::path& b, probes::Probes& probes) {
    const auto x = probes.file_id(a);
    const auto y = probes.file_id(b);
    return x && y && x->volume == y->volume && x->index == y->index;
}

// The files go back only into the folders this profile uses now: each root the manifest names is
// the one resolved for the profile, the same folder by identity whatever either's spelling, so a
// backup of another profile, or one whose recorded folders now name others, changes nothing.
Result<void> check_roots(const Manifest& m, const fs::path& backup, const fs::path& profile,
                         probes::Probes& probes) {
    const auto elsewhere = [&](const std::string& recorded) -> Result<void> {
        return std::unexpected(AdoptError(
            AdoptError::Damaged{backup, recorded + " is not a folder this profile uses now"}));
    };
    if (!same_folder(m.roots.p, profile, probes))
        return std::unexpected(
            AdoptError(AdoptError::Damaged{backup, "the backup is of another profile"}));
    auto roots = inventory::resolve_roots(profile, probes);
    if (!roots) return std::unexpected(roots.error());
    if (m.roots.heavy_backup &&
        (fsx::same_path(roots->heavy, profile) || !same_folder(m.roots.h, roots->heavy, probes)))
        return elsewhere(m.roots.h);
    for (const auto& o : m.roots.overrides) {
        const auto now = std::find_if(roots->overrides.begin(), roots->overrides.end(),
                                      [&](const auto& r) { return r.first == o.root; });
        if (now == roots->overrides.end() || !same_folder(o.path, now->second, probes))
            return elsewhere(o.path);
    }
    return {};
}

} // namespace

Result<std::vector<fs::path>> restore(const fs::path& backup, const fs::path& profile,
                                      state::Time now, probes::Probes& probes) {
    auto sealed = Manifest::read_sealed(backup);
    if (!sealed) return std::unexpected(sealed.error());
    const fs::path recorded = sealed->source_root(Root::P);
    if (auto held = probes::held_by(probes.electron_lock(recorded)))
        return std::unexpected(AdoptError(AdoptError::ClassicRunning{*held}));
    if (auto held = probes::held_by(probes.wevo_lock(recorded)))
        return std::unexpected(AdoptError(AdoptError::ProfileInUse{*held}));
    auto m = verify::verify_backup(backup, probes);
    if (!m) return std::unexpected(m.error());
    if (auto checked = check_roots(*m, backup, profile, probes); !checked)
        return std::unexpected(checked.error());
    const std::string stamp = state::stamp(now);
    std::vector<Aside> asides;
    {
        auto parent = fsx::parent_of(profile);
        if (!parent) return std::unexpected(parent.error());
        asides.push_back({Root::P, *parent / ("shell-pre-restore-" + stamp), {}});
    }
    if (m->roots.heavy_backup) {
        auto parent = fsx::parent_of(m->roots.h);
        if (!parent) return std::unexpected(parent.error());
        asides.push_back({Root::H, *parent / ("quarn-pre-restore-" + stamp), {}});
    }
    for (const auto& o : m->roots.overrides) {
        auto parent = fsx::parent_of(o.path);
        if (!parent) return std::unexpected(parent.error());
        asides.push_back(
            {o.root, *parent / ("quarn-pre-restore-" + stamp + "-" + label_of(o.root)), {}});
    }
    for (const auto& r : m->files)
        if (r.mode == StoredMode::Copy)
            asides[aside_of(asides, r.root)].list.files.push_back(r.rel);
    for (const auto& aside : asides)
        sweep_unlisted_set_asides(aside.folder.parent_path());
    for (const auto& aside : asides) {
        if (::mkdir(aside.folder.c_str(), 0777) != 0)
            return std::unexpected(
                AdoptError::io("creating " + path_text(aside.folder), last_error()));
        if (auto synced = fsx::sync_dir(aside.folder.parent_path()); !synced)
            return std::unexpected(synced.error());
        document::File list(list_spec(aside.folder));
        (void)list.open<RestoreList>(judge_list);
        if (auto written =
                fsx::write_document(list, quarn_json::to_text(aside.list, {.indent = 2}));
            !written)
            return std::unexpected(written.error());
    }
    for (const auto& r : m->files)
        if (auto restored = restore_record(*m, r, asides, probes); !restored)
            return std::unexpected(restored.error());
    if (auto unmarked = fsx::remove_named(profile / state::kMarkerFile); !unmarked)
        return std::unexpected(unmarked.error());
    if (auto synced = fsx::sync_dir(profile); !synced) return std::unexpected(synced.error());
    std::vector<fs::path> out;
    for (const auto& aside : asides)
        out.push_back(aside.folder);
    return out;
}

std::optional<std::string> set_aside_stamp(std::string_view name) {
    constexpr std::string_view shell = "shell-pre-restore-";
    constexpr std::string_view quarn = "quarn-pre-restore-";
    if (name.starts_with(shell)) {
        const auto rest = name.substr(shell.size());
        if (stamp::is_stamp(rest)) return std::string(rest);
        return std::nullopt;
    }
    if (!name.starts_with(quarn)) return std::nullopt;
    const auto rest = name.substr(quarn.size());
    if (rest.size() < 15 || !stamp::is_stamp(rest.substr(0, 15))) return std::nullopt;
    const auto suffix = rest.substr(15);
    if (suffix.empty() || suffix == "-tracks" || suffix == "-plugins" || suffix == "-adapters")
        return std::string(rest.substr(0, 15));
    return std::nullopt;
}

void sweep_unlisted_set_asides(const fs::path& parent) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!set_aside_stamp(it->path().filename().native())) continue;
        std::error_code type_ec;
        if (!fs::is_directory(it->symlink_status(type_ec))) continue;
        quarn_storage::atomic::sweep_temporaries(it->path() / kListFile);
        // Only an empty folder goes: one that holds a list, set-aside files or the user's own
        // files stays as it is.
        (void)::rmdir(it->path().c_str());
    }
}

Result<BackupSize> backup_size(const fs::path& backup) {
    auto m = Manifest::read_sealed(backup);
    if (!m) return std::unexpected(m.error());
    BackupSize size;
    for (const auto& r : m->files)
        (r.mode == StoredMode::Copy ? size.copied : size.linked) += r.bytes;
    return size;
}

Result<std::optional<fs::path>> delete_backup(const fs::path& backup) {
    if (auto m = Manifest::read_sealed(backup); !m) return std::unexpected(m.error());
    return verify::remove_by_list(backup);
}

Result<bool> delete_pre_restore(const fs::path& folder) {
    const fs::path list_path = folder / kListFile;
    document::File file(list_spec(folder));
    auto list = file.open<RestoreList>(judge_list);
    switch (list.found.state) {
    case document::State::Read:
        break;
    case document::State::Damaged:
        return std::unexpected(AdoptError(
            AdoptError::Damaged{folder, "unreadable restore list (" + list.found.why + ")"}));
    default:
        return std::unexpected(fsx::read_failure(file));
    }
    for (const auto& rel : list.doc->files)
        if (auto confined = fsx::check_rel(folder, rel); !confined)
            return std::unexpected(confined.error());
    auto root_fd = fsx::open_root(folder);
    if (!root_fd) return std::unexpected(root_fd.error());
    for (const auto& rel : list.doc->files)
        if (auto removed = fsx::remove_beneath(root_fd->get(), folder, rel); !removed)
            return std::unexpected(removed.error());
    root_fd->close();
    if (auto removed = fsx::remove_named(list_path); !removed)
        return std::unexpected(removed.error());
    return fsx::prune_empty(folder, list.doc->files);
}

} // namespace quarn_adopt::restore
