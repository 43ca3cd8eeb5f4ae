#include "quarn_adopt/verify.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quarn_adopt::verify {

namespace fs = std::filesystem;
using manifest::FileRecord;
using manifest::Manifest;
using manifest::StoredMode;

namespace {

std::optional<probes::FileId> identity_beneath(const fs::path& root, std::string_view rel) {
    auto id = fsx::identity_beneath(root, rel);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<quarn_storage::hash::HashOutput> hash_beneath(const fs::path& root,
                                                            std::string_view rel) {
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::nullopt;
    auto fd = quarn_storage::confine::open_beneath(root_fd->get(), rel, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto hashed = quarn_storage::hash::sha256_fd_blocking(fd->get());
    if (!hashed) return std::nullopt;
    return std::move(*hashed);
}

bool record_holds(const Manifest& m, const FileRecord& r, bool check_sources) {
    const fs::path backup_root = m.backup_root(r.root);
    if (r.mode == StoredMode::Link) {
        const auto entry = identity_beneath(backup_root, r.rel);
        if (!entry) return false;
        if (check_sources) {
            const auto source = identity_beneath(m.source_root(r.root), r.rel);
            if (!source || *source != *entry) return false;
        }
        return r.file_id && *r.file_id == *entry && r.bytes == entry->size;
    }
    const auto hashed = hash_beneath(backup_root, r.rel);
    return hashed && r.sha256 && hashed->bytes == r.bytes && hashed->digest == *r.sha256;
}

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

Result<void> verify_files(const Manifest& manifest, probes::Probes&, bool check_sources) {
    for (const auto& record : manifest.files)
        if (!record_holds(manifest, record, check_sources))
            return std::unexpected(AdoptError(AdoptError::Mismatch{manifest.source_path(record)}));
    return {};
}

Result<Manifest> verify_backup(const fs::path& folder, probes::Probes& probes) {
    auto m = Manifest::read_sealed(folder);
    if (!m) return m;
    if (auto checked = verify_files(*m, probes, false); !checked) {
        const auto* mismatch = checked.error().get_if<AdoptError::Mismatch>();
        return std::unexpected(
            AdoptError(AdoptError::Damaged{folder, path_text(mismatch->path) + " does not match"}));
    }
    return m;
}

Result<std::optional<fs::path>> remove_by_list(const fs::path& folder) {
    std::optional<Manifest> list;
    for (const auto name : {manifest::kManifestFile, manifest::kPlanFile}) {
        if (!is_regular(folder / name)) continue;
        auto read = Manifest::read(folder / name);
        if (!read) return std::unexpected(read.error());
        list = std::move(*read);
        break;
    }
    std::vector<fs::path> folders{fsx::trimmed(folder)};
    if (list) {
        if (!fsx::same_path(fs::path(list->roots.backup), folder))
            return std::unexpected(
                AdoptError(AdoptError::Damaged{folder, "the list names another folder"}));
        if (list->roots.heavy_backup) folders.emplace_back(*list->roots.heavy_backup);
        for (const auto& o : list->roots.overrides)
            folders.emplace_back(o.backup);
        for (const auto& record : list->files) {
            const fs::path root = list->backup_root(record.root);
            auto root_fd = fsx::open_root(root);
            if (!root_fd) {
                const auto* io = root_fd.error().get_if<AdoptError::Io>();
                if (io && io->error == std::errc::no_such_file_or_directory) continue;
                return std::unexpected(root_fd.error());
            }
            for (const auto& rel : {record.rel, record.rel + ".part"})
                if (auto removed = fsx::remove_beneath(root_fd->get(), root, rel); !removed)
                    return std::unexpected(removed.error());
        }
    }
    for (const std::string& name :
         {std::string(manifest::kManifestFile), std::string(manifest::kManifestFile) + ".tmp",
          std::string(manifest::kPlanFile), std::string(manifest::kPlanFile) + ".tmp"})
        if (auto removed = fsx::remove_named(folder / name); !removed)
            return std::unexpected(removed.error());
    std::optional<fs::path> set_aside;
    for (const auto& prune : folders) {
        std::vector<std::string> rels;
        if (list)
            for (const auto& record : list->files)
                if (fsx::same_path(list->backup_root(record.root), prune))
                    rels.push_back(record.rel);
        if (fsx::prune_empty(prune, rels)) continue;
        fs::path aside = prune;
        aside += ".abandoned";
        if (::rename(prune.c_str(), aside.c_str()) != 0)
            return std::unexpected(AdoptError::io("setting aside " + path_text(prune),
                                                  std::error_code(errno, std::system_category())));
        if (auto synced = fsx::sync_dir(aside.parent_path()); !synced)
            return std::unexpected(synced.error());
        set_aside = aside;
    }
    return set_aside;
}

Result<std::optional<fs::path>> cleanup_interrupted(const fs::path& folder) {
    if (Manifest::read_sealed(folder))
        return std::unexpected(
            AdoptError(AdoptError::Damaged{folder, "this backup is sealed, not interrupted"}));
    return remove_by_list(folder);
}

} // namespace quarn_adopt::verify
