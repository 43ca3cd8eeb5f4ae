// Promotion of a finished job's staging folder into a stem set, and the stem file lookup and
// view of a promoted set.
#include "quarn_stems/promote.hpp"

#include "blocking.hpp"
#include "quarn_stems/ids.hpp"
#include "walk.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/tree.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

namespace quarn_stems::promote {

namespace fs = std::filesystem;
using quarn_json::Finite;
using walk::last_error;

namespace {

StemError io(std::error_code e) {
    return StemError::io(e);
}
StemError msg(std::string_view text) {
    return StemError::msg(std::string(text));
}

// The names in the folder open as `dir`, or the listing's error.
std::expected<std::vector<std::string>, std::error_code> list_names(int dir) {
    const auto listing = quarn_storage::tree::list_at(dir);
    if (listing.error) return std::unexpected(listing.error);
    std::vector<std::string> names;
    for (const auto& entry : listing.entries)
        names.push_back(entry.name);
    return names;
}

StemResult<void> check_entries_in(int staging, const std::vector<std::string>& declared) {
    auto names = list_names(staging);
    if (!names) return std::unexpected(io(names.error()));
    const std::set<std::string, std::less<>> known(declared.begin(), declared.end());
    for (const auto& name : *names)
        if (!quarn_json::utf8::is_valid(name) || !known.contains(name))
            return std::unexpected(msg(kUndeclaredFile));
    for (const auto& name : declared) {
        struct stat st {};
        if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected(msg(kMissingFile));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size < kMinStemBytes || size > kMaxStemBytes)
            return std::unexpected(msg(kSizeOutOfRange));
    }
    return {};
}

std::expected<quarn_storage::UniqueFd, std::error_code> open_staging(const fs::path& track_folder,
                                                                     const std::string& job_id) {
    auto area = walk::open_beneath(track_folder, {kStemsFolder, kStagingFolder}, false);
    if (!area) return std::unexpected(area.error());
    quarn_storage::UniqueFd dir = walk::open_folder(area->get(), job_id.c_str());
    if (!dir) return std::unexpected(last_error());
    return dir;
}

// The measurer never goes below -120 dBFS; a level it could not give counts as silence, so the
// record always reads back.
Finite level(double v) {
    return Finite::or_zero(std::isfinite(v) ? std::max(v, -120.0) : -120.0);
}

std::vector<Finite> finite_list(const std::vector<double>& values) {
    std::vector<Finite> out;
    out.reserve(values.size());
    for (double v : values)
        out.push_back(Finite::or_zero(v));
    return out;
}

quarn_contract::stems::StemMeasuredFacts measured_of(const measure::StemMeasurement& m) {
    quarn_contract::stems::StemMeasuredFacts facts;
    if (m.bpm && std::isfinite(m.bpm->value)) facts.bpm = m.bpm;
    facts.key = m.key;
    return facts;
}

StemFileRecord file_record(const StemOutputV2& output, const measure::StemMeasurement& m,
                           std::string sha256, std::uint64_t bytes) {
    StemFileRecord r;
    r.role = output.role;
    r.file = output.path;
    r.sha256 = std::move(sha256);
    r.bytes = bytes;
    r.sample_rate_hz = m.sample_rate_hz;
    r.channels = m.channels;
    r.frames = m.frames;
    r.duration_sec = Finite::or_zero(m.duration_sec);
    r.peak_db = level(m.peak_db);
    r.rms_db = level(m.rms_db);
    r.silent = m.silent;
    r.peaks.min = finite_list(m.peaks_min);
    r.peaks.max = finite_list(m.peaks_max);
    r.measured = measured_of(m);
    return r;
}

// The stored form of a record: two spaces per level, numbers as the renderer prints them.
std::string record_text(const StemSetRecordV1& record) {
    return quarn_json::to_string(stem_set_value(record),
                                 {.indent = 2, .numbers = quarn_json::NumberStyle::Js});
}

// What one stem's tasks found: its digest (or the failure to open or read it), the stem still
// open for its sync, and the outcome of that sync.
struct StemDigest {
    StemResult<std::string> digest = std::unexpected(msg(kBackgroundFailed));
    quarn_storage::UniqueFd file;
    std::error_code synced;
};

// Hashes one staged stem. Blocking.
StemDigest digest_one(int staging, const std::string& name) {
    StemDigest out;
    out.file = walk::open_staged(staging, name);
    if (!out.file) {
        out.digest = std::unexpected(io(last_error()));
        return out;
    }
    auto digest = quarn_storage::hash::sha256_fd_blocking(out.file.get());
    if (!digest) {
        const auto* failed = digest.error().io();
        out.digest =
            std::unexpected(io(failed ? failed->error : std::make_error_code(std::errc::io_error)));
        return out;
    }
    out.digest = std::move(digest->digest);
    return out;
}

// Syncs a hashed stem: the provider wrote it, and the set that names it is published only once
// its data is on the device. Blocking.
StemDigest sync_one(StemDigest hashed, const fs::path& path) {
    if (hashed.digest) hashed.synced = walk::sync(hashed.file.get(), path);
    return hashed;
}

template <class F> boost::asio::awaitable<std::vector<StemDigest>> gather(std::vector<F> work) {
    auto executor = co_await boost::asio::this_coro::executor;
    using Task = decltype(boost::asio::co_spawn(
        executor, std::declval<boost::asio::awaitable<StemDigest>>(), boost::asio::deferred));
    std::vector<Task> tasks;
    for (auto& one : work)
        tasks.push_back(boost::asio::co_spawn(executor, quarn_async::run_blocking(std::move(one)),
                                              boost::asio::deferred));
    auto [order, failures, results] =
        co_await boost::asio::experimental::make_parallel_group(std::move(tasks))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (std::size_t i = 0; i < results.size(); ++i)
        if (failures[i]) results[i] = StemDigest{};
    co_return std::move(results);
}

// The results of `work`, each its own task on the blocking pool, all side by side, in the order
// given; a task that ended abnormally leaves a default result ("background task failed"). The
// group runs on a strand of its own: a group over a range goes on reading the range after it has
// started the last task, and a task ending on another thread meanwhile would resume the waiting
// coroutine, whose frame holds the range, and end it under the group's feet.
template <class F>
boost::asio::awaitable<std::vector<StemDigest>> side_by_side(std::vector<F> work) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, gather(std::move(work)),
                                             boost::asio::use_awaitable);
}

// Every declared output's stem hashed, in the order of the outputs: each in a task of its own on
// the blocking pool, all of them posted before this first waits, so that they run ahead of what
// is posted after them. A hash is one long task that cannot be split: left until after the
// measuring's many short tasks, the hashes would be the end of the promotion with the pool's
// other threads idle.
boost::asio::awaitable<std::vector<StemDigest>>
digest_all(std::shared_ptr<const quarn_storage::UniqueFd> staging,
           std::vector<StemOutputV2> outputs) {
    using Digests = std::vector<StemDigest>;
    auto [sender, receiver] = quarn_async::oneshot<Digests>();
    struct Pending {
        Pending(quarn_async::OneshotSender<Digests> s, std::size_t n)
            : digests(n), left(n), sender(std::move(s)) {}
        std::mutex mutex;
        Digests digests;  // guarded by mutex
        std::size_t left; // guarded by mutex
        quarn_async::OneshotSender<Digests> sender;
    };
    if (outputs.empty()) co_return Digests{};
    auto pending = std::make_shared<Pending>(std::move(sender), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
        quarn_async::post_blocking([pending, staging, i, name = outputs[i].path] {
            StemDigest digest;
            try {
                digest = digest_one(staging->get(), name);
            } catch (...) { // left as "background task failed"
            }
            std::lock_guard lock(pending->mutex);
            pending->digests[i] = std::move(digest);
            if (--pending->left == 0) pending->sender.send(std::move(pending->digests));
        });
    auto received = co_await receiver.receive();
    if (!received) co_return Digests(outputs.size());
    co_return std::move(*received);
}

// The hashed stems synced, in the same order.
boost::asio::awaitable<std::vector<StemDigest>>
sync_all(std::vector<StemDigest> hashed, fs::path staging_path, std::vector<StemOutputV2> outputs) {
    std::vector<std::move_only_function<StemDigest()>> work;
    for (std::size_t i = 0; i < hashed.size(); ++i)
        work.emplace_back(
            [one = std::move(hashed[i]), path = staging_path / outputs[i].path]() mutable {
                return sync_one(std::move(one), path);
            });
    co_return co_await side_by_side(std::move(work));
}

// Checks the measurements, writes the record and publishes the set, taking the outputs in their
// declared order with each one's digest. Blocking.
StemResult<StemSetRecordV1> publish(const PromoteArgs& args, int staging,
                                    const std::vector<measure::StemMeasurement>& measured,
                                    std::vector<StemDigest> digests) {
    const fs::path stems_path = args.track_folder / kStemsFolder;
    const fs::path area_path = stems_path / kStagingFolder;
    const fs::path staging_path = area_path / args.job_id;
    std::vector<StemFileRecord> files;
    for (std::size_t i = 0; i < args.outputs.size(); ++i) {
        const auto& output = args.outputs[i];
        const auto m = std::find_if(measured.begin(), measured.end(),
                                    [&](const auto& x) { return x.role == output.role; });
        if (m == measured.end()) return std::unexpected(msg(kMeasurementMissing));
        if (auto ok = check_facts(*m, args.track_duration_sec, args.track_sample_rate_hz); !ok)
            return std::unexpected(ok.error());
        auto& digest = digests[i];
        if (!digest.digest) return std::unexpected(std::move(digest.digest.error()));
        struct stat st {};
        if (::fstatat(staging, output.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(io(last_error()));
        if (digest.synced) return std::unexpected(io(digest.synced));
        files.push_back(file_record(output, *m, std::move(*digest.digest),
                                    static_cast<std::uint64_t>(st.st_size)));
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.role < b.role; });

    StemSetRecordV1 record;
    record.schema = 1;
    record.id = args.job_id;
    record.track_id = args.track_id;
    record.created_at = args.created_at;
    record.source_sha256 = args.source_sha256;
    record.provider_id = args.provider.id;
    record.provider_name = args.provider.name;
    record.provider_version = args.provider.version;
    record.model = args.provider.model;
    record.model_label = quarn_contract::stems::stem_model_facts(args.provider.model).label;
    record.backend = args.backend;
    if (args.notice && !args.notice->empty()) record.notice = args.notice;
    record.compute_ms = Finite::or_zero(args.metrics.compute_ms);
    record.residual_db = Finite::or_zero(args.metrics.residual_db);
    record.files = std::move(files);
    const std::string text = record_text(record);

    // The record goes in as a fresh file, synced, before the folder is; then one rename
    // publishes the set and the folders that changed are synced.
    const std::string name(kRecordFile);
    if (auto e = walk::remove_entry(staging, name.c_str())) return std::unexpected(io(e));
    quarn_storage::UniqueFd out(::openat(
        staging, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(io(last_error()));
    if (auto e = quarn_storage::write_all(out.get(), std::as_bytes(std::span(text))))
        return std::unexpected(io(e));
    if (auto e = walk::sync(out.get(), staging_path / name)) return std::unexpected(io(e));
    if (auto e = out.close()) return std::unexpected(io(e));
    if (auto e = walk::sync(staging, staging_path)) return std::unexpected(io(e));

    auto stems = walk::open_beneath(args.track_folder, {kStemsFolder}, false);
    if (!stems) return std::unexpected(io(stems.error()));
    auto area = walk::open_beneath(args.track_folder, {kStemsFolder, kStagingFolder}, false);
    if (!area) return std::unexpected(io(area.error()));
    if (::renameat(area->get(), args.job_id.c_str(), stems->get(), args.job_id.c_str()) != 0)
        return std::unexpected(io(last_error()));
    if (auto e = walk::sync(stems->get(), stems_path)) return std::unexpected(io(e));
    if (auto e = walk::sync(area->get(), area_path)) return std::unexpected(io(e));
    return record;
}

// The caller's check of the job's source, or a pass when there is none.
boost::asio::awaitable<StemResult<void>> source_check(SourceCheck check) {
    if (!check) co_return StemResult<void>{};
    auto checking = check();
    co_return co_await std::move(checking);
}

// A promotion that failed before its measuring: the source's check still comes first, as if it
// had been made before anything else.
boost::asio::awaitable<StemResult<StemSetRecordV1>> source_first(SourceCheck check,
                                                                 StemError error) {
    auto checking = source_check(std::move(check));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::unexpected(std::move(error));
}

} // namespace

StemResult<void> check_staged_entries(const fs::path& staging,
                                      const std::vector<std::string>& declared) {
    quarn_storage::UniqueFd dir = walk::open_folder(AT_FDCWD, staging.c_str());
    if (!dir) return std::unexpected(io(last_error()));
    return check_entries_in(dir.get(), declared);
}

StemResult<void> check_facts(const measure::StemMeasurement& measured, double track_duration_sec,
                             std::uint32_t track_sample_rate_hz) {
    if (measured.sample_rate_hz != track_sample_rate_hz) return std::unexpected(msg(kRateDiffers));
    if (measured.channels != 1 && measured.channels != 2)
        return std::unexpected(msg(kChannelsUnsupported));
    // Written so that a NaN duration fails.
    if (!(std::abs(measured.duration_sec - track_duration_sec) <= kDurationTolerance))
        return std::unexpected(msg(kDurationDiffers));
    return {};
}

boost::asio::awaitable<StemResult<StemSetRecordV1>> promote_stem_set(PromoteArgs args) {
    auto staging = staging_path(args.track_folder, args.job_id);
    if (!staging) {
        auto failing = source_first(args.verify_source, staging.error());
        co_return co_await std::move(failing);
    }
    std::vector<std::string> declared;
    for (const auto& output : args.outputs)
        if (std::find(declared.begin(), declared.end(), output.path) == declared.end())
            declared.push_back(output.path);

    using Staging = std::shared_ptr<const quarn_storage::UniqueFd>;
    auto check = [&args, &declared]() -> StemResult<Staging> {
        auto dir = open_staging(args.track_folder, args.job_id);
        if (!dir) return std::unexpected(io(dir.error()));
        if (auto checked = check_entries_in(dir->get(), declared); !checked)
            return std::unexpected(std::move(checked.error()));
        return std::make_shared<const quarn_storage::UniqueFd>(std::move(*dir));
    };
    auto opened = co_await blocking<Staging>(std::move(check));
    if (!opened || !args.measurer) {
        auto failing =
            source_first(args.verify_source, opened ? msg(kMeasurementMissing) : opened.error());
        co_return co_await std::move(failing);
    }

    // The stems' data starts on its way to the device first and is then synced, while they are
    // measured and hashed, so that the journal's commit (the longest wait of a sync) is over
    // before the syncs ahead of the set's publication, which then find nothing left to write. A
    // failure to open a stem here is the digest's to report; a failed sync is kept for the stem,
    // since the kernel reports a write error once and a later sync would not see it again.
    auto early_sync = [dir = *opened, declared, staging_path = *staging] {
        std::vector<quarn_storage::UniqueFd> files;
        for (const auto& name : declared) {
            files.push_back(walk::open_staged(dir->get(), name));
            if (files.back()) quarn_storage::atomic::start_writeback(files.back().get());
        }
        std::vector<std::error_code> synced(declared.size());
        for (std::size_t i = 0; i < declared.size(); ++i)
            if (files[i]) synced[i] = walk::sync(files[i].get(), staging_path / declared[i]);
        return synced;
    };
    std::vector<measure::StemFileToMeasure> files;
    for (const auto& output : args.outputs)
        files.push_back({*staging / output.path, output.role});
    // The early sync waits for the device on the waiting pool; the blocking pool is handed the
    // measuring first, then the source's hash, then the stems' hashes, which start after the
    // measuring has begun (a measurer may leave its shorter tasks for after them, to keep the
    // pool's threads busy to the end). Nothing is written before all of them have ended.
    auto executor = co_await boost::asio::this_coro::executor;
    auto [order, early_failed, early, measure_failed, measured, verify_failed, verified,
          digest_failed, hashed] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, quarn_async::run_waiting(std::move(early_sync)),
                                  boost::asio::deferred),
            boost::asio::co_spawn(executor, args.measurer->measure(std::move(files)),
                                  boost::asio::deferred),
            boost::asio::co_spawn(executor, source_check(args.verify_source),
                                  boost::asio::deferred),
            boost::asio::co_spawn(executor, digest_all(*opened, args.outputs),
                                  boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    if (verify_failed) co_return std::unexpected(msg(kBackgroundFailed));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    if (measure_failed) co_return std::unexpected(msg(kBackgroundFailed));
    if (!measured) co_return std::unexpected(measured.error());
    // Its syncs' failures are reported once: without them the stems cannot count as synced.
    if (early_failed) co_return std::unexpected(msg(kBackgroundFailed));
    if (digest_failed) hashed = std::vector<StemDigest>(args.outputs.size());

    auto syncing = sync_all(std::move(hashed), *staging, args.outputs);
    auto digests = co_await std::move(syncing);
    // A stem whose early sync failed fails as its own sync would have.
    for (std::size_t i = 0; i < digests.size(); ++i) {
        if (digests[i].synced) continue;
        const auto at = std::find(declared.begin(), declared.end(), args.outputs[i].path);
        if (at != declared.end())
            digests[i].synced = early[static_cast<std::size_t>(at - declared.begin())];
    }
    auto step = [&args, &measured, &opened, &digests] {
        return publish(args, (*opened)->get(), *measured, std::move(digests));
    };
    co_return co_await blocking<StemSetRecordV1>(std::move(step));
}

std::optional<fs::path> stem_file_path(const fs::path& track_folder, std::string_view track_id,
                                       std::string_view set_id, StemRole role) {
    if (!ids::is_transform_job_id_str(set_id)) return std::nullopt;
    for (const auto& set : read_stem_sets(track_folder, track_id)) {
        if (set.id != set_id) continue;
        const auto file = std::find_if(set.files.begin(), set.files.end(),
                                       [&](const auto& f) { return f.role == role; });
        if (file == set.files.end()) return std::nullopt;
        fs::path path = track_folder / kStemsFolder / set.id / file->file;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

quarn_contract::stems::StemSetView to_stem_set_view(const StemSetRecordV1& record) {
    quarn_contract::stems::StemSetView view;
    view.id = record.id;
    view.created_at = record.created_at;
    view.provider_id = record.provider_id;
    view.provider_name = record.provider_name;
    view.provider_version = record.provider_version;
    view.model = record.model;
    view.model_label = record.model_label;
    view.backend = record.backend;
    if (record.notice && !record.notice->empty()) view.notice = record.notice;
    view.compute_ms = record.compute_ms;
    view.residual_db = record.residual_db;
    for (const auto& f : record.files) {
        quarn_contract::stems::StemFileView v;
        v.role = f.role;
        v.peak_db = f.peak_db;
        v.rms_db = f.rms_db;
        v.duration_sec = f.duration_sec;
        v.bytes = f.bytes;
        v.peaks = f.peaks;
        v.silent = f.silent;
        v.measured = f.measured;
        view.stems.push_back(std::move(v));
    }
    return view;
}

} // namespace quarn_stems::promote
