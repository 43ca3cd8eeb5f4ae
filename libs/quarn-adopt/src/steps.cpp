#include "quarn_adopt/steps.hpp"

#include "quarn_adopt/fsx.hpp"

namespace quarn_adopt::steps {

namespace fs = std::filesystem;
using inventory::Family;
using manifest::FileRecord;
using manifest::StoredMode;

Result<std::vector<copy::Budget>> budgets(const inventory::Inventory& inventory,
                                          const manifest::Manifest& manifest,
                                          const AdoptOptions& options, probes::Probes& probes) {
    std::vector<copy::Budget> out;
    for (const Root root : inventory.roots()) {
        const fs::path backup = manifest.backup_root(root);
        auto dest = fsx::parent_of(backup);
        if (!dest) return std::unexpected(dest.error());
        const std::uint64_t bytes = inventory.copy_bytes(root);
        const auto volume = probes.file_id(*dest);
        copy::Budget* joined = nullptr;
        for (auto& budget : out) {
            if (fsx::same_path(budget.dest, *dest)) {
                joined = &budget;
                break;
            }
            if (volume) {
                if (auto other = probes.file_id(budget.dest);
                    other && other->volume == volume->volume) {
                    joined = &budget;
                    break;
                }
            }
        }
        if (joined) {
            joined->remaining += bytes;
            joined->roots.push_back(root);
        } else {
            out.push_back({*dest, {root}, bytes, 0, options.recheck_bytes});
        }
    }
    for (const auto& budget : out)
        if (auto room =
                copy::check_space(budget.dest, copy::needed_before(budget.remaining), probes);
            !room)
            return std::unexpected(room.error());
    return out;
}

Result<std::vector<FileRecord>> back_up(const inventory::Inventory& inventory,
                                        const manifest::Manifest& manifest,
                                        std::vector<copy::Budget>& budgets,
                                        probes::Probes& probes) {
    std::vector<FileRecord> records;
    records.reserve(inventory.entries.size());
    for (std::size_t i = 0; i < inventory.entries.size(); ++i) {
        const auto& entry = inventory.entries[i];
        FileRecord record{entry.root, entry.rel, 0, std::nullopt, StoredMode::Copy, {}, {}};
        const copy::Place source{inventory.root_path(entry.root), entry.rel};
        const copy::Place destination{manifest.backup_root(entry.root), entry.rel};
        const fs::path source_path = source.path();
        const fs::path dest_path = destination.path();
        if (auto told = probes.before_file(i, source_path); !told)
            return std::unexpected(
                AdoptError::io("backing up " + path_text(source_path), told.error()));
        {
            auto root_fd = fsx::open_root(destination.root);
            if (!root_fd) return std::unexpected(root_fd.error());
            auto parent = fsx::open_parent(root_fd->get(), destination.root, entry.rel, true);
            if (!parent) return std::unexpected(parent.error());
        }
        if (entry.family == Family::Heavy) {
            // Linked only when the file beneath its root is still the regular file the
            // inventory saw, reached without a link: a link planted since is refused here.
            auto confined = fsx::identity_beneath(source.root, source.rel);
            if (!confined && confined.error().is<AdoptError::SymbolicLink>())
                return std::unexpected(confined.error());
            if (auto id = probes.file_id(source_path); confined && id && *id == *confined) {
                if (probes.link(source_path, dest_path)) {
                    record.mode = StoredMode::Link;
                    record.file_id = *id;
                    record.bytes = id->size;
                    records.push_back(std::move(record));
                    continue;
                }
            }
        }
        std::uint64_t offset = 0;
        if (entry.family == Family::LogTail && entry.bytes >= inventory::kLogTailBytes)
            offset = entry.bytes - inventory::kLogTailBytes;
        auto copied = copy::copy_hashed(source, destination, offset, probes);
        if (!copied) return std::unexpected(copied.error());
        record.bytes = copied->bytes;
        record.sha256 = std::move(copied->sha256);
        if (entry.family == Family::LogTail) record.offset = offset;
        if (auto spent = copy::spend(budgets, entry.root, copied->bytes, probes); !spent)
            return std::unexpected(spent.error());
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace quarn_adopt::steps
