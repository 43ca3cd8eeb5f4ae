// Deleting tracks through the staged protocol: the deletion host over the facade and
// `Library::delete_track`.
#include "quarn_library/service.hpp"

#include "blocking_io.hpp"

#include "quarn_library/deletion.hpp"

#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace quarn_library::service {

namespace {

// Runs work(i) for every i below n on a few threads: the folders of a batch are independent,
// and a file system serves their metadata changes side by side faster than one after another.
// work must not throw.
template <class F> void each_on_threads(std::size_t n, F work) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kPerThread = 64; // fewer are not worth a thread
    const std::size_t threads = std::min(kThreads, (n + kPerThread - 1) / kPerThread);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            work(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break; // the calling thread does the rest
        }
    }
    run();
    for (auto& h : helpers)
        h.join();
}

} // namespace

Task<Unit> Deleting::remove_record() {
    std::vector<std::string> ids{id_};
    auto removal = co_await remove_records(std::move(ids), false);
    if (!removal) co_return std::unexpected(std::move(removal.error()));
    co_return Unit{};
}

Task<deletion::Removal> Deleting::remove_records(std::vector<std::string> ids, bool only_trashed) {
    auto& store = library_.raw_store();
    auto change = [&ids, only_trashed,
                   &store](store::LibraryData& doc) -> Result<store::Change<deletion::Removal>> {
        deletion::Removal out;
        // The first record of each id goes (a repeated id, the next one); the rest of the
        // document keeps its order. The records of the ids are found in one pass.
        struct Records {
            std::vector<std::size_t> at;
            std::size_t next = 0; // the first of `at` not dropped yet
        };
        std::unordered_map<std::string_view, Records> wanted;
        wanted.reserve(ids.size());
        for (const auto& id : ids)
            wanted.try_emplace(id);
        for (std::size_t i = 0; i < doc.tracks.size(); ++i)
            if (auto it = wanted.find(doc.tracks[i].id); it != wanted.end())
                it->second.at.push_back(i);
        std::vector<bool> drop(doc.tracks.size(), false);
        std::set<std::string, std::less<>> removed;
        for (const auto& id : ids) {
            auto& records = wanted.find(id)->second;
            if (records.next == records.at.size()) continue;
            const std::size_t i = records.at[records.next];
            if (only_trashed && !doc.tracks[i].trashed()) {
                out.kept.push_back(id);
            } else {
                drop[i] = true;
                ++records.next;
                removed.insert(id);
                out.removed.push_back(id);
            }
        }
        if (out.removed.empty()) return store::Change<deletion::Removal>{std::move(out), false};
        // Closed up in place: the records that stay move down over those that go, without a
        // second array of thousands of records.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < doc.tracks.size(); ++i) {
            if (drop[i]) continue;
            if (kept != i) doc.tracks[kept] = std::move(doc.tracks[i]);
            ++kept;
        }
        doc.tracks.erase(doc.tracks.begin() + static_cast<std::ptrdiff_t>(kept), doc.tracks.end());
        // Derived tracks learn that their parent is gone; the clock is read once.
        std::optional<quarn_json::Finite> now;
        for (auto& t : doc.tracks) {
            if (!t.lineage || t.lineage->parent_removed || !removed.contains(t.lineage->parent_id))
                continue;
            if (!now) now = quarn_json::Finite::or_zero(store.now());
            t.lineage->parent_removed = true;
            t.updated_at = *now;
        }
        return store::Change<deletion::Removal>{std::move(out), true};
    };
    co_return co_await store.mutate<deletion::Removal>(change);
}

Task<bool> Deleting::has_record(std::string id) {
    auto record = co_await library_.raw_store().get(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return record->has_value();
}

Task<bool> Deleting::records_durable() {
    auto read = co_await library_.raw_store().read_from_file();
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return false;
    // The removal a folder's discard relies on must outlive a power cut that the discard does.
    auto sync = [root = library_.tracks_root()]() -> std::expected<Unit, IoError> {
        if (auto synced = store::sync_document(root); !synced)
            return std::unexpected(std::move(synced.error()));
        return Unit{};
    };
    co_return (co_await detail::off_thread(std::move(sync))).has_value();
}

boost::asio::awaitable<std::vector<std::expected<void, IoError>>>
Deleting::move_dirs(std::vector<std::pair<fs::path, fs::path>> moves) {
    auto work = [&moves]() -> std::expected<std::vector<std::expected<void, IoError>>, IoError> {
        std::vector<std::expected<void, IoError>> out;
        out.reserve(moves.size());
        for (const auto& [from, to] : moves)
            out.push_back(deletion::move_dir_blocking(from, to));
        return out;
    };
    auto moved = co_await detail::off_thread(std::move(work));
    if (moved) co_return std::move(*moved);
    // The batch ended abnormally: none counts as staged (a folder that did move is put back by
    // the next start, since its record stays).
    co_return std::vector<std::expected<void, IoError>>(moves.size(),
                                                        std::unexpected(moved.error()));
}

boost::asio::awaitable<void> Deleting::finish_staged(std::vector<fs::path> staged) {
    // One batch marker, synced once, proves that every record of the batch is gone. When it
    // cannot be made, each folder gets its own marker, all in one trip. Either way a folder
    // marked and not yet discarded is discarded by the next start.
    const fs::path& root = library_.tracks_root();
    std::vector<std::string> ids;
    ids.reserve(staged.size());
    for (const auto& folder : staged)
        if (auto id = deletion::staged_id(folder.filename().native())) ids.push_back(*id);
    std::optional<fs::path> batch;
    if (ids.size() == staged.size()) {
        auto write = [&root, &ids] { return deletion::write_batch_marker_blocking(root, ids); };
        auto written = co_await detail::off_thread(std::move(write));
        if (written) batch = std::move(*written);
    }
    if (!batch) {
        auto mark = [&staged]() -> std::expected<Unit, IoError> {
            each_on_threads(staged.size(), [&staged](std::size_t i) noexcept {
                try {
                    (void)deletion::mark_committed_blocking(staged[i]);
                } catch (...) {
                    // unmarked: the folder is still discarded below, as for a failed marker
                }
            });
            return Unit{};
        };
        (void)co_await detail::off_thread(std::move(mark));
    }
    quarn_storage::crash_point::reach("deletion.batch-marked");
    // The host's trash takes what it can; the rest is removed here, again in one trip. Under a
    // batch marker a folder is removed where it is: cut short, it is still staged and listed.
    std::vector<std::pair<fs::path, IoError>> left;
    for (auto& folder : staged) {
        auto trashed = co_await library_.host().trash(folder);
        if (!trashed) left.emplace_back(std::move(folder), std::move(trashed.error()));
    }
    const bool in_place = batch.has_value();
    auto remove = [&left, &root,
                   in_place]() -> std::expected<std::vector<std::optional<IoError>>, IoError> {
        std::vector<std::optional<IoError>> out(left.size());
        // The staged folders are entries of the root: removed through its descriptor, opened once.
        const quarn_storage::UniqueFd root_fd(
            in_place ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        each_on_threads(
            left.size(), [&left, &out, &root, &root_fd, in_place](std::size_t i) noexcept {
                try {
                    if (in_place) {
                        const fs::path& folder = left[i].first;
                        const auto removed = root_fd && folder.parent_path() == root
                                                 ? quarn_storage::tree::remove_tree_at(
                                                       root_fd.get(), folder.filename().native())
                                                 : quarn_storage::tree::remove_tree(folder);
                        if (!removed) out[i] = IoError{removed.error(), {}};
                        quarn_storage::crash_point::reach("deletion.batch-removed");
                        return;
                    }
                    auto removed = deletion::remove_staged_blocking(left[i].first);
                    if (!removed) out[i] = std::move(removed.error());
                } catch (...) {
                    out[i] = IoError{std::make_error_code(std::errc::not_enough_memory), {}};
                }
            });
        return out;
    };
    std::expected<std::vector<std::optional<IoError>>, IoError> removed;
    if (!left.empty()) removed = co_await detail::off_thread(std::move(remove));
    bool all_gone = true;
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::optional<IoError> failure;
        if (!removed)
            failure = removed.error();
        else
            failure = (*removed)[i];
        if (!failure) continue;
        all_gone = false;
        library_.logger().event(log::LogLevel::Warn, log::kDeletionTarget,
                                "track media cleanup deferred",
                                {{"trashCode", json::text(deletion::io_code(left[i].second))},
                                 {"removeCode", json::text(deletion::io_code(*failure))}});
    }
    // The batch marker stays while a folder it lists does, for the next start to finish.
    if (batch && all_gone) {
        auto drop = [&batch]() -> std::expected<Unit, IoError> {
            (void)::unlink(batch->c_str());
            return Unit{};
        };
        (void)co_await detail::off_thread(std::move(drop));
    }
}

boost::asio::awaitable<bool> Deleting::discard_staged(fs::path staged) {
    auto trashed = co_await library_.host().trash(staged);
    if (trashed) co_return true;
    auto work = [&staged]() -> std::expected<Unit, IoError> {
        auto removed = deletion::remove_staged_blocking(staged);
        if (!removed) return std::unexpected(std::move(removed.error()));
        return Unit{};
    };
    auto removed = co_await detail::off_thread(std::move(work));
    if (removed) co_return true;
    library_.logger().event(log::LogLevel::Warn, log::kDeletionTarget,
                            "track media cleanup deferred",
                            {{"trashCode", json::text(deletion::io_code(trashed.error()))},
                             {"removeCode", json::text(deletion::io_code(removed.error()))}});
    co_return false;
}

Task<Unit> Library::delete_track(std::string id) {
    auto s = co_await store();
    auto record = co_await s->get(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return Unit{};
    const std::string track_id = (*record)->id;
    auto folder = co_await paths::track_directory(root_, track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));

    co_await analysis_->cancel_jobs(track_id);
    co_await host_->cancel_track_work(track_id);

    Result<Unit> outcome = Unit{};
    std::optional<fs::path> staged;
    if (*folder) {
        auto dir = deletion::staged_track_directory(root_, track_id);
        if (dir)
            staged = std::move(*dir);
        else
            outcome = std::unexpected(std::move(dir.error()));
    }
    if (outcome) {
        Deleting host(*this, track_id);
        outcome = co_await deletion::commit_track_deletion(host, *folder, staged);
    }
    analysis_->release(track_id);
    if (!outcome) {
        log_->event(log::LogLevel::Warn, log::kDeletionTarget, "track deletion failed safely",
                    {{"trackId", json::text(track_id)},
                     {"code", json::text(deletion::error_code(outcome.error()))}});
        co_return std::unexpected(LibraryError::caused(kDeleteFailed, std::move(outcome.error())));
    }
    co_await forget_external_analyses(track_id);
    co_return Unit{};
}

boost::asio::awaitable<void> Library::forget_external_analyses(std::string id) {
    if (!external_) co_return;
    auto forgotten = co_await external_->forget(id);
    if (!forgotten) {
        log_->event(log::LogLevel::Warn, log::kServiceTarget, "external analysis cleanup deferred",
                    {{"trackId", json::text(id)}, {"code", json::text(forgotten.error())}});
    }
}

} // namespace quarn_library::service
