#include "quarn_adopt/manifest.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/stamp.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_adopt::manifest {

namespace fs = std::filesystem;

namespace {

AdoptError damaged(const fs::path& at, std::string detail) {
    return AdoptError(AdoptError::Damaged{at, std::move(detail)});
}

// The backup folders must stand beside their roots under the names one run gives them, so a
// list that was edited cannot point removal or restore at any other folder.
Result<void> check_backup_names(const Manifest& m, const fs::path& file) {
    const auto misplaced = [&](const std::string& folder) {
        return std::unexpected(damaged(file, quarn_storage::utf8::lossy(folder) +
                                                 " is not a backup folder of this backup"));
    };
    // The parent folder as text, "" when there is none (a name then never matches).
    const auto parent = [](const fs::path& p) {
        auto up = fsx::parent_of(p);
        return up ? *up : fs::path();
    };
    const auto name = [](const fs::path& p) { return fsx::trimmed(p).filename().native(); };
    const fs::path backup(m.roots.backup);
    const auto stamp = stamp::backup_stamp(name(backup), "shell-adopt-");
    if (!stamp || !fsx::same_path(parent(backup), parent(m.roots.p)))
        return misplaced(m.roots.backup);
    if (m.roots.heavy_backup) {
        const fs::path heavy(*m.roots.heavy_backup);
        if (name(heavy) != "quarn-adopt-" + *stamp ||
            !fsx::same_path(parent(heavy), parent(m.roots.h)))
            return misplaced(*m.roots.heavy_backup);
    }
    for (const auto& o : m.roots.overrides) {
        const auto* variable = overrides::variable_of(o.root);
        const fs::path folder(o.backup);
        if (variable == nullptr ||
            name(folder) != "quarn-adopt-" + *stamp + "-" + std::string(variable->folder) ||
            !fsx::same_path(parent(folder), parent(o.path)))
            return misplaced(o.backup);
    }
    return {};
}

} // namespace

std::string Manifest::canonical_bytes() const {
    return quarn_json::to_text(*this, {.indent = 2});
}

std::string Manifest::unsealed_bytes() const {
    Manifest copy = *this;
    copy.sealed.reset();
    return copy.canonical_bytes();
}

std::string Manifest::seal() const {
    return quarn_storage::hash::sha256_hex(unsealed_bytes());
}

namespace {

namespace document = quarn_storage::document;

// One entry of a few hundred bytes per file of the adopted profile: a million files. A larger
// manifest fails as one that cannot be read, and is left as it is.
constexpr std::size_t kMaxManifestBytes = std::size_t{256} << 20;

// A manifest of a newer version is told by its version before its shape, and left as it is.
document::Spec spec_of(const fs::path& file) {
    auto spec =
        fsx::document_spec(file, kMaxManifestBytes,
                           file.filename() == kPlanFile ? "adoption plan" : "adoption manifest");
    spec.version = document::Version{1};
    return spec;
}

// What the document's text is, before the checks of a backup's own rules.
document::Verdict<Manifest> judge(std::string_view text) {
    auto parsed = quarn_json::from_text<Manifest>(text);
    if (!parsed)
        return document::Unparsable{"unreadable manifest (" + parsed.error().display() + ")"};
    if (parsed->version != 1) return document::Unparsable{"manifest version 0"};
    return std::move(*parsed);
}

} // namespace

Result<void> Manifest::write(const fs::path& target) const {
    // What is there is read first: a manifest that cannot be read, or one a newer version wrote,
    // is never written over.
    document::File file(spec_of(target));
    (void)file.open<Manifest>(judge);
    return fsx::write_document(file, canonical_bytes());
}

Result<Manifest> Manifest::read(const fs::path& file) {
    document::File doc(spec_of(file));
    auto opened = doc.open<Manifest>(judge);
    switch (opened.found.state) {
    case document::State::Read:
        break;
    case document::State::Damaged:
        return std::unexpected(damaged(file, opened.found.why));
    case document::State::Newer:
        return std::unexpected(damaged(
            file, "manifest version " +
                      std::to_string(static_cast<std::uint64_t>(opened.found.newer_version))));
    default:
        return std::unexpected(fsx::read_failure(doc));
    }
    Manifest m = std::move(*opened.doc);
    for (const auto& record : m.files) {
        if (!is_override(record.root)) continue;
        bool named = false;
        for (const auto& o : m.roots.overrides)
            named = named || o.root == record.root;
        if (!named) return std::unexpected(damaged(file, record.rel + " names no folder"));
    }
    for (const auto& record : m.files)
        if (auto confined = fsx::check_rel(file, record.rel); !confined)
            return std::unexpected(confined.error());
    if (auto names = check_backup_names(m, file); !names) return std::unexpected(names.error());
    return m;
}

Result<Manifest> Manifest::read_sealed(const fs::path& folder) {
    auto m = read(folder / kManifestFile);
    if (!m) return m;
    if (!m->sealed) return std::unexpected(damaged(folder, "the backup was never sealed"));
    if (m->seal() != *m->sealed)
        return std::unexpected(damaged(folder, "the manifest does not match its seal"));
    if (!fsx::same_path(fs::path(m->roots.backup), folder))
        return std::unexpected(damaged(folder, "the manifest names another folder"));
    return m;
}

fs::path Manifest::source_root(Root root) const {
    if (root == Root::H) return roots.h;
    for (const auto& o : roots.overrides)
        if (o.root == root) return o.path;
    return roots.p;
}

fs::path Manifest::backup_root(Root root) const {
    if (root == Root::H && roots.heavy_backup) return *roots.heavy_backup;
    for (const auto& o : roots.overrides)
        if (o.root == root) return o.backup;
    return roots.backup;
}

fs::path Manifest::source_path(const FileRecord& record) const {
    return fsx::join_rel(source_root(record.root), record.rel);
}

fs::path Manifest::backup_entry(const FileRecord& record) const {
    return fsx::join_rel(backup_root(record.root), record.rel);
}

} // namespace quarn_adopt::manifest
