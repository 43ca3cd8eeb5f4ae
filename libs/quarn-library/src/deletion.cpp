#include "quarn_library/deletion.hpp"

#include "blocking_io.hpp"
#include "listing_dir.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <unordered_set>

namespace quarn_library::deletion {

namespace {

// Names of the root's entries; none when the root does not exist.
std::expected<std::vector<std::string>, IoError> list_names_blocking(const fs::path& root) {
    auto names = detail::utf8_entry_names(root);
    if (names) return std::move(*names);
    if (names.error().opening && names.error().error.code == std::errc::no_such_file_or_directory)
        return std::vector<std::string>{};
    return std::unexpected(names.error().error);
}

quarn_json::Value json_count(std::uint32_t n) {
    return quarn_json::Value(static_cast<std::uint64_t>(n));
}

enum class Kind { Missing, Directory, Regular, Other };

Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    return Kind::Other;
}

boost::asio::awaitable<Kind> kind_async(fs::path p) {
    auto work = [p = std::move(p)]() -> std::expected<Kind, IoError> { return kind_of(p); };
    auto k = co_await detail::off_thread(std::move(work));
    co_return k ? *k : Kind::Missing;
}

} // namespace

std::expected<void, IoError> move_dir_blocking(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<void, IoError> mark_committed_blocking(const fs::path& staged) {
    const fs::path marker = staged / kMarker;
    {
        const quarn_storage::UniqueFd fd(
            ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(IoError::from_errno(errno));
    }
    if (auto synced = quarn_storage::atomic::sync_folder(staged); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return {};
}

std::expected<void, IoError> remove_staged_blocking(const fs::path& staged) {
    fs::path target = staged;
    const std::string name = staged.filename().native();
    if (staged_id(name)) {
        target = staged.parent_path() / (name.substr(0, name.size() - kStagedSuffix.size()) +
                                         std::string(kRemovingSuffix));
        // A leftover of an earlier removal goes first.
        if (auto old = quarn_storage::tree::remove_tree(target); !old)
            return std::unexpected(IoError{old.error(), {}});
        if (::rename(staged.c_str(), target.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(IoError::from_errno(errno));
        }
        quarn_storage::crash_point::reach("deletion.removing");
    }
    if (auto removed = quarn_storage::tree::remove_tree(target); !removed)
        return std::unexpected(IoError{removed.error(), {}});
    return {};
}

bool is_batch_marker(std::string_view name) {
    return name.starts_with(kBatchMarkerPrefix) &&
           quarn_storage::ids::is_uuid_shape(name.substr(kBatchMarkerPrefix.size()));
}

std::expected<fs::path, IoError> write_batch_marker_blocking(const fs::path& root,
                                                             const std::vector<std::string>& ids) {
    std::string text;
    text.reserve(ids.size() * 27);
    for (const auto& id : ids) {
        text += id;
        text.push_back('\n');
    }
    const fs::path marker =
        root / (std::string(kBatchMarkerPrefix) + quarn_storage::ids::uuid_v4());
    const quarn_storage::UniqueFd fd(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(IoError::from_errno(errno));
    auto failed = [&marker](int error) -> std::expected<fs::path, IoError> {
        (void)::unlink(marker.c_str());
        return std::unexpected(IoError::from_errno(error));
    };
    if (auto written = quarn_storage::write_all(fd.get(), std::as_bytes(std::span(text))))
        return failed(written.value());
    auto synced = quarn_storage::atomic::sync_file(marker);
    if (synced) synced = quarn_storage::atomic::sync_folder(root);
    if (!synced) {
        (void)::unlink(marker.c_str());
        return std::unexpected(IoError{synced.error(), {}});
    }
    return marker;
}

std::expected<std::vector<std::string>, IoError>
read_batch_marker_blocking(const fs::path& marker) {
    auto text = quarn_storage::read_document(marker, kMaxBatchMarkerBytes,
                                             {.regular_only = true, .follow_links = false});
    if (!text && text.error() == std::errc::file_too_large)
        return std::unexpected(IoError::of(std::errc::file_too_large, "batch marker too large"));
    if (!text) return std::unexpected(IoError{text.error(), {}});
    std::vector<std::string> ids;
    std::string_view rest = *text;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        const std::string_view line = rest.substr(0, end);
        if (identity::is_track_id(line)) ids.emplace_back(line);
        rest.remove_prefix(end + 1);
    }
    return ids;
}

boost::asio::awaitable<std::expected<void, IoError>> DeletionHost::move_dir(fs::path from,
                                                                            fs::path to) {
    auto work = [from = std::move(from), to = std::move(to)] {
        return move_dir_blocking(from, to);
    };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::expected<void, IoError>> DeletionHost::mark_committed(fs::path staged) {
    auto work = [staged = std::move(staged)] { return mark_committed_blocking(staged); };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::vector<std::expected<void, IoError>>>
DeletionHost::move_dirs(std::vector<std::pair<fs::path, fs::path>> moves) {
    std::vector<std::expected<void, IoError>> out;
    out.reserve(moves.size());
    for (auto& [from, to] : moves)
        out.push_back(co_await move_dir(std::move(from), std::move(to)));
    co_return out;
}

boost::asio::awaitable<void> DeletionHost::finish_staged(std::vector<fs::path> staged) {
    for (const auto& folder : staged)
        (void)co_await mark_committed(folder);
    quarn_storage::crash_point::reach("deletion.batch-marked");
    for (auto& folder : staged)
        (void)co_await discard_staged(std::move(folder));
}

Result<fs::path> staged_track_directory(const fs::path& root, std::string_view id) {
    if (!identity::is_track_id(id)) return error::fail("track identity is invalid");
    std::string name(kStagedPrefix);
    name += id;
    name += kStagedSuffix;
    return root / name;
}

std::optional<std::string> removing_id(std::string_view name) {
    if (name.size() <= kStagedPrefix.size() + kRemovingSuffix.size()) return std::nullopt;
    if (!name.starts_with(kStagedPrefix) || !name.ends_with(kRemovingSuffix)) return std::nullopt;
    const std::string_view id = name.substr(
        kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kRemovingSuffix.size());
    if (!identity::is_track_id(id)) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> staged_id(std::string_view name) {
    if (name.size() <= kStagedPrefix.size() + kStagedSuffix.size()) return std::nullopt;
    if (!name.starts_with(kStagedPrefix) || !name.ends_with(kStagedSuffix)) return std::nullopt;
    const std::string_view id = name.substr(
        kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kStagedSuffix.size());
    if (!identity::is_track_id(id)) return std::nullopt;
    return std::string(id);
}

Task<Unit> commit_track_deletion(DeletionHost& host, std::optional<fs::path> folder,
                                 std::optional<fs::path> staged) {
    if (!folder) co_return co_await host.remove_record();
    if (!staged) co_return error::fail("staged track directory is required");
    auto moved = co_await host.move_dir(*folder, *staged);
    if (!moved) co_return std::unexpected(LibraryError(std::move(moved.error())));
    quarn_storage::crash_point::reach("deletion.staged");
    auto removed = co_await host.remove_record();
    if (!removed) {
        auto back = co_await host.move_dir(*staged, *folder);
        if (!back) co_return std::unexpected(LibraryError(std::move(back.error())));
        co_return std::unexpected(std::move(removed.error()));
    }
    quarn_storage::crash_point::reach("deletion.record-removed");
    (void)co_await host.mark_committed(*staged);
    quarn_storage::crash_point::reach("deletion.marked");
    (void)co_await host.discard_staged(*staged);
    co_return Unit{};
}

boost::asio::awaitable<BatchOutcome>
commit_track_deletions(DeletionHost& host, std::vector<BatchItem> items, bool only_trashed) {
    BatchOutcome out;
    // Every folder is staged in one batch; the outcomes are then taken in the items' order.
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const auto& item : items)
        if (item.folder && item.staged) moves.emplace_back(*item.folder, *item.staged);
    std::vector<std::expected<void, IoError>> moved;
    if (!moves.empty()) moved = co_await host.move_dirs(std::move(moves));
    quarn_storage::crash_point::reach("deletion.batch-staged");
    std::vector<BatchItem> staged;
    staged.reserve(items.size());
    std::size_t next_move = 0;
    for (auto& item : items) {
        if (item.folder) {
            if (!item.staged) {
                out.failed.emplace_back(item.id,
                                        LibraryError::msg("staged track directory is required"));
                continue;
            }
            const std::size_t k = next_move++;
            if (k < moved.size() && !moved[k]) {
                out.failed.emplace_back(item.id, LibraryError(std::move(moved[k].error())));
                continue;
            }
        }
        staged.push_back(std::move(item));
    }
    if (staged.empty()) co_return out;

    std::vector<std::string> ids;
    ids.reserve(staged.size());
    for (const auto& item : staged)
        ids.push_back(item.id);
    auto removal = co_await host.remove_records(std::move(ids), only_trashed);
    if (!removal) {
        for (auto& item : staged) {
            if (item.folder) {
                auto back = co_await host.move_dir(*item.staged, *item.folder);
                if (!back) {
                    out.failed.emplace_back(item.id, LibraryError(std::move(back.error())));
                    continue;
                }
            }
            out.failed.emplace_back(item.id, removal.error());
        }
        co_return out;
    }
    quarn_storage::crash_point::reach("deletion.batch-record-removed");
    const std::set<std::string, std::less<>> removed(removal->removed.begin(),
                                                     removal->removed.end());
    const std::set<std::string, std::less<>> kept(removal->kept.begin(), removal->kept.end());
    std::vector<fs::path> finished;
    for (auto& item : staged) {
        if (kept.contains(item.id)) {
            // Its record stays: the folder goes back. If that fails, the next start restores it.
            if (item.folder) {
                auto back = co_await host.move_dir(*item.staged, *item.folder);
                if (!back) {
                    out.failed.emplace_back(item.id, LibraryError(std::move(back.error())));
                    continue;
                }
            }
            out.skipped.push_back(item.id);
            continue;
        }
        // The record is gone (removed now, or already gone): finish as a committed deletion.
        if (item.folder) finished.push_back(*item.staged);
        if (removed.contains(item.id))
            out.removed.push_back(item.id);
        else
            out.skipped.push_back(item.id);
    }
    if (!finished.empty()) co_await host.finish_staged(std::move(finished));
    co_return out;
}

Task<RecoveryCounts> recover_staged_track_deletions(DeletionHost& host, fs::path root,
                                                    log::LogSink& log) {
    auto list = [&root] { return list_names_blocking(root); };
    auto names = co_await detail::off_thread(std::move(list));
    if (!names) co_return std::unexpected(LibraryError(std::move(names.error())));
    // What the batch markers prove. One that cannot be read proves nothing: its folders count as
    // unmarked, and it stays.
    struct Batch {
        fs::path marker;
        std::vector<std::string> ids;
    };
    std::vector<Batch> batches;
    std::unordered_set<std::string> batch_marked;
    for (const auto& name : *names) {
        if (!is_batch_marker(name)) continue;
        auto read = [marker = root / name] { return read_batch_marker_blocking(marker); };
        auto ids = co_await detail::off_thread(std::move(read));
        if (!ids) continue;
        batch_marked.insert(ids->begin(), ids->end());
        batches.push_back(Batch{root / name, std::move(*ids)});
    }
    RecoveryCounts counts;
    // Asked once, at the first folder that needs it.
    std::optional<bool> durable;
    for (const auto& name : *names) {
        if (removing_id(name)) {
            // A removal that was cut short: its record is gone and its marker was seen.
            auto remove = [folder = root / name]() -> std::expected<Unit, IoError> {
                if (auto removed = quarn_storage::tree::remove_tree(folder); !removed)
                    return std::unexpected(IoError{removed.error(), {}});
                return Unit{};
            };
            if (const auto removed = co_await detail::off_thread(std::move(remove)); removed)
                ++counts.discarded;
            else
                ++counts.retained;
            continue;
        }
        const auto id = staged_id(name);
        if (!id) continue;
        const fs::path staged = root / name;
        if (const auto kind = co_await kind_async(staged); kind != Kind::Directory) {
            ++counts.retained;
            continue;
        }
        auto present = co_await host.has_record(*id);
        if (!present) co_return std::unexpected(std::move(present.error()));
        if (*present) {
            const fs::path folder = root / *id;
            auto back = co_await host.move_dir(staged, folder);
            if (back)
                ++counts.restored;
            else
                ++counts.retained;
            continue;
        }
        const fs::path marker = staged / kMarker;
        bool unmarked = false;
        if (!batch_marked.contains(*id)) {
            const auto kind = co_await kind_async(marker);
            unmarked = kind != Kind::Regular;
        }
        if (unmarked) {
            // No marker: the deletion died between the record's removal and the marker. The
            // document read at this start proves the removal as well as a marker would.
            if (!durable) {
                auto proven = co_await host.records_durable();
                durable = proven && *proven;
            }
            if (!*durable) {
                ++counts.retained;
                continue;
            }
        }
        if (const auto discarded = co_await host.discard_staged(staged); discarded)
            ++counts.discarded;
        else
            ++counts.retained;
    }
    // A batch marker has done its work once none of its staged folders is left.
    if (!batches.empty()) {
        auto finish = [&root, &batches]() -> std::expected<Unit, IoError> {
            for (const auto& batch : batches) {
                bool left = false;
                for (const auto& id : batch.ids) {
                    struct stat st {};
                    const fs::path staged =
                        root / (std::string(kStagedPrefix) + id + std::string(kStagedSuffix));
                    if (::lstat(staged.c_str(), &st) == 0 || errno != ENOENT) {
                        left = true;
                        break;
                    }
                }
                if (!left) (void)::unlink(batch.marker.c_str());
            }
            return Unit{};
        };
        (void)co_await detail::off_thread(std::move(finish));
    }
    if (counts.restored + counts.discarded + counts.retained > 0) {
        log.event(log::LogLevel::Info, log::kDeletionTarget, "library deletion recovery completed",
                  {{"restored", json_count(counts.restored)},
                   {"discarded", json_count(counts.discarded)},
                   {"retained", json_count(counts.retained)}});
    }
    co_return counts;
}

std::string_view io_code(const IoError& e) {
    if (e.code.category() != std::system_category() && e.code.category() != std::generic_category())
        return "unknown";
    switch (e.code.value()) {
    case ENOENT:
        return "ENOENT";
    case EACCES:
    case EPERM:
        return "EACCES";
    case EEXIST:
        return "EEXIST";
    case ENOTDIR:
        return "ENOTDIR";
    case EISDIR:
        return "EISDIR";
    case ENOTEMPTY:
        return "ENOTEMPTY";
    case EROFS:
        return "EROFS";
    case EINVAL:
        return "EINVAL";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ENOSPC:
        return "ENOSPC";
    case EBUSY:
        return "EBUSY";
    case EXDEV:
        return "EXDEV";
    case EINTR:
        return "EINTR";
    default:
        return "unknown";
    }
}

std::string_view error_code(const LibraryError& e) {
    if (const auto* io = e.as<error::Io>()) return io_code(io->error);
    return "unknown";
}

} // namespace quarn_library::deletion
