#include "quarn_library/sections/supervisor.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quarn_library::sections::supervisor {

// One job: its number and its shared result (every waiter receives a copy of the one result).
struct TrackSections::Job {
    std::uint64_t number = 0;
    quarn_async::Watch<std::optional<Result>> result;
};

namespace {

using Job = TrackSections::Job;
using Failure = std::unexpected<std::string>;
using analysis::sidecar::mtime_ms;

boost::asio::awaitable<Result> wait_result(std::shared_ptr<Job> job) {
    auto receiver = job->result.subscribe();
    if (auto done = job->result.get()) co_return std::move(*done);
    auto resolved = [](const std::optional<Result>& r) { return r.has_value(); };
    auto wait = receiver.wait_for(resolved);
    auto got = co_await std::move(wait);
    if (!got) co_return std::unexpected(error_for("sections_failed"));
    co_return std::move(**got);
}

struct Metadata {
    double size = 0;
    double mtime_ms = 0;
};

std::expected<Metadata, std::string> metadata(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure("sections_failed");
    return Metadata{static_cast<double>(st.st_size), mtime_ms(st)};
}

// The stored document's text; none when there is none or it cannot be used (it is then computed
// again). Only a failure to examine it is an error.
std::expected<std::optional<std::string>, std::string> read_document(const fs::path& doc,
                                                                     std::size_t max_bytes) {
    // A cache made again from the audio, replaced unsynced: what a write of it that died left
    // goes the first time this process reads it, before any write of it.
    quarn_storage::atomic::sweep_temporaries_once(doc);
    struct stat st {};
    if (::stat(doc.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Failure("sections_failed");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::optional<std::string>{};
    quarn_storage::UniqueFd fd(::open(doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::optional<std::string>{};
    auto text = quarn_storage::read_document_fd(fd.get(), max_bytes);
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(*text)};
}

// Section analyses run on threads of their own: several at once would otherwise hold every
// thread of the process's blocking pool, which the file work of the rest of the Core needs.
boost::asio::thread_pool& analysis_pool() {
    static boost::asio::thread_pool pool(kMaxParallel);
    return pool;
}

boost::asio::awaitable<void>
drive_worker(MirAnalyzer analyzer, fs::path audio, std::string track_id,
             quarn_async::OneshotSender<std::expected<WorkerOutput, std::string>> tx) {
    std::expected<WorkerOutput, std::string> out = Failure("worker_error");
    try {
        auto work = [&analyzer, &audio, &track_id] {
            return run_worker(analyzer, audio, track_id);
        };
        out = co_await quarn_async::run_blocking(analysis_pool().get_executor(), std::move(work));
    } catch (...) {
        out = Failure("worker_error");
    }
    (void)tx.send(std::move(out));
}

} // namespace

std::size_t default_parallel() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxParallel);
}

SectionsError error(std::string code, std::string message) {
    return {std::move(code), std::move(message)};
}

SectionsError error_for(std::string_view code) {
    std::string_view message = "track sections unavailable";
    if (code == "unsupported_format")
        message = "track format does not support section analysis";
    else if (code == "sections_too_large")
        message = "track is too large for section analysis";
    else if (code == "source_changed")
        message = "track audio changed during section analysis";
    else if (code == "sections_timeout")
        message = "track section analysis timed out";
    return error(std::string(code), std::string(message));
}

MirAnalyzer mir_analyzer() {
    return
        [](const fs::path& audio, const std::string& id) -> std::expected<AnalysisV1, std::string> {
            auto analysed = quarn_analysis::analyze::analyze(audio, id);
            if (analysed) return std::move(*analysed);
            switch (analysed.error().kind()) {
            case quarn_analysis::AnalysisError::Kind::Io:
                return Failure("sections_failed");
            case quarn_analysis::AnalysisError::Kind::Decode:
                return Failure("decode_failed");
            case quarn_analysis::AnalysisError::Kind::Unsupported:
                return Failure("unsupported_format");
            }
            return Failure("sections_failed");
        };
}

fs::path sidecar_path(const TrackRecord& record) {
    const fs::path audio(record.file_path);
    if (!audio.has_parent_path()) return fs::path(sidecar::kFileName);
    return audio.parent_path() / sidecar::kFileName;
}

std::expected<WorkerOutput, std::string>
run_worker(const MirAnalyzer& analyzer, const fs::path& audio, const std::string& track_id) {
    struct stat first {};
    if (::stat(audio.c_str(), &first) != 0) return Failure("sections_failed");
    if (static_cast<std::uint64_t>(first.st_size) > kMaxAudioBytes)
        return Failure("sections_too_large");
    const quarn_storage::UniqueFd fd =
        quarn_storage::open_regular(audio).value_or(quarn_storage::UniqueFd());
    if (!fd) return Failure("sections_failed");
    auto bytes = quarn_storage::read_whole_fd(fd.get(), kMaxAudioBytes + 1);
    if (!bytes) return Failure("sections_failed");
    if (bytes->size() > kMaxAudioBytes) return Failure("sections_too_large");
    auto sha256 = quarn_storage::hash::sha256_hex(*bytes);
    std::string().swap(*bytes); // the analyser reads the file itself
    auto analysis = analyzer(audio, track_id);
    if (!analysis) return Failure(analysis.error());
    struct stat second {};
    if (::stat(audio.c_str(), &second) != 0) return Failure("sections_failed");
    if (static_cast<double>(second.st_size) != static_cast<double>(first.st_size) ||
        mtime_ms(second) != mtime_ms(first))
        return Failure("source_changed");
    return WorkerOutput{std::move(*analysis),
                        {std::move(sha256), static_cast<double>(second.st_size), mtime_ms(second)}};
}

TrackSections::TrackSections(Private, MirAnalyzer analyzer, Options options,
                             boost::asio::any_io_executor executor)
    : analyzer_(std::move(analyzer)), options_(options), executor_(std::move(executor)),
      compute_lock_(std::clamp<std::size_t>(options.parallel, 1, kMaxParallel)) {}

std::shared_ptr<TrackSections> TrackSections::create(MirAnalyzer analyzer, Options options,
                                                     boost::asio::any_io_executor executor) {
    return std::make_shared<TrackSections>(Private{}, std::move(analyzer), options,
                                           std::move(executor));
}

std::shared_ptr<TrackSections>
TrackSections::with_mir_analyzer(boost::asio::any_io_executor executor) {
    return create(mir_analyzer(), Options{}, std::move(executor));
}

std::uint64_t TrackSections::jobs_started() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

boost::asio::awaitable<Result> TrackSections::ensure(TrackRecord record) {
    std::shared_ptr<Job> job;
    bool fresh = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(record.id); it != jobs_.end()) {
            job = it->second;
        } else {
            job = std::make_shared<Job>();
            job->number = ++counter_;
            jobs_.emplace(record.id, job);
            fresh = true;
        }
    }
    if (fresh) boost::asio::co_spawn(executor_, run_job(record, job), boost::asio::detached);
    co_return co_await wait_result(std::move(job));
}

boost::asio::awaitable<void> TrackSections::run_job(TrackRecord record, std::shared_ptr<Job> job) {
    auto self = shared_from_this();
    Result result = std::unexpected(error_for("sections_failed"));
    try {
        auto outcome = co_await load_or_compute(record);
        if (outcome)
            result = std::move(*outcome);
        else
            result = std::unexpected(error_for(outcome.error()));
    } catch (...) {
        result = std::unexpected(error_for("worker_error"));
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(record.id); it != jobs_.end() && it->second->number == job->number)
            jobs_.erase(it);
    }
    job->result.set(std::move(result));
}

boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
TrackSections::load_or_compute(const TrackRecord& record) {
    const fs::path audio(record.file_path);
    auto stat_audio = [audio] { return metadata(audio); };
    auto audio_meta = co_await quarn_async::run_blocking(stat_audio);
    if (!audio_meta) co_return Failure(audio_meta.error());

    auto read = [doc = sidecar_path(record), max = options_.max_bytes] {
        return read_document(doc, max);
    };
    std::expected<std::optional<std::string>, std::string> stored = Failure("sections_failed");
    try {
        stored = co_await quarn_async::run_blocking(std::move(read));
    } catch (...) {
        stored = Failure("sections_failed");
    }
    if (!stored) co_return Failure(stored.error());
    if (*stored) {
        auto decoded = sidecar::decode_sections_sidecar(
            **stored, {record.id, audio_meta->size, audio_meta->mtime_ms}, options_.max_bytes);
        if (decoded) co_return std::move(*decoded);
    }
    auto lock = compute_lock_.lock();
    auto guard = co_await std::move(lock);
    co_return co_await compute(record);
}

// Runs under the compute lock; failures as codes.
boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
TrackSections::compute(const TrackRecord& record) {
    using namespace boost::asio::experimental::awaitable_operators;
    const fs::path audio(record.file_path);
    auto [tx, rx] = quarn_async::oneshot<std::expected<WorkerOutput, std::string>>();
    boost::asio::co_spawn(executor_, drive_worker(analyzer_, audio, record.id, std::move(tx)),
                          boost::asio::detached);
    // A worker that outlives the time-out runs to its end; its result is dropped.
    boost::asio::steady_timer timer(executor_, options_.timeout);
    auto received = rx.receive();
    auto timed_out = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(received) || std::move(timed_out));
    if (first.index() == 1) co_return Failure("sections_timeout");
    auto delivered = std::move(std::get<0>(first));
    if (!delivered) co_return Failure("worker_error");
    if (!*delivered) co_return Failure(delivered->error());
    WorkerOutput output = std::move(**delivered);

    if (!sidecar::analysis_valid(output.analysis, record.id))
        co_return Failure("invalid_analyzer_result");
    auto text =
        sidecar::encode_sections_sidecar(output.analysis, output.identity, options_.max_bytes);
    if (!text) co_return Failure("invalid_analyzer_result");
    if (!*text) co_return Failure("sections_too_large");

    // Computed again from the audio when a power cut takes it back or tears it.
    const quarn_storage::atomic::AtomicWrite write(
        sidecar_path(record), quarn_storage::atomic::AtomicOptions::rebuildable_cache(
                                  quarn_storage::atomic::TmpName::Fixed));
    std::optional<std::string> failed;
    auto staged = co_await write.stage(std::move(**text));
    if (!staged) failed = "sections_failed";
    if (!failed) {
        auto stat_audio = [audio] { return metadata(audio); };
        auto again = co_await quarn_async::run_blocking(stat_audio);
        if (!again)
            failed = again.error();
        else if (again->size != output.identity.size || again->mtime_ms != output.identity.mtime_ms)
            failed = "source_changed";
    }
    if (!failed) {
        auto committed = co_await write.commit();
        if (!committed) failed = "sections_failed";
    }
    if (failed) {
        (void)co_await write.discard();
        co_return Failure(*failed);
    }
    co_return std::move(output.analysis);
}

} // namespace quarn_library::sections::supervisor
