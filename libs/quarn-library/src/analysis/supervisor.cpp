#include "quarn_library/analysis/supervisor.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_library::analysis::supervisor {

// One job: its number, its cancel flags with the notification that wakes its waits, and its
// shared result (every waiter receives a copy of the one result).
struct TrackAnalysis::Job {
    std::uint64_t number = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> shutdown{false};
    quarn_async::Notify notify;
    quarn_async::Watch<std::optional<JobResult>> result;

    void cancel() {
        cancelled.store(true);
        notify.notify_all();
    }
    TrackAnalysisError cancel_error() const {
        return error_for(shutdown.load() ? "analysis_shutdown" : "analysis_cancelled");
    }
};

namespace {

using Job = TrackAnalysis::Job;
using Failure = std::unexpected<std::string>;
// The stored document is a cache of a few tens of kilobytes; one far larger is not ours.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;

boost::asio::awaitable<JobResult> wait_result(std::shared_ptr<Job> job) {
    auto receiver = job->result.subscribe();
    if (auto done = job->result.get()) co_return std::move(*done);
    auto resolved = [](const std::optional<JobResult>& r) { return r.has_value(); };
    auto wait = receiver.wait_for(resolved);
    auto got = co_await std::move(wait);
    if (!got) co_return std::unexpected(error_for("analysis_failed"));
    co_return std::move(**got);
}

struct Metadata {
    double size = 0;
    double mtime_ms = 0;
};

std::expected<Metadata, std::string> metadata(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure("analysis_failed");
    return Metadata{static_cast<double>(st.st_size), sidecar::mtime_ms(st)};
}

struct Existing {
    Metadata audio;
    std::optional<std::string> text; // none: no usable document
};

std::expected<Existing, std::string> read_existing(const fs::path& audio, const fs::path& doc) {
    auto meta = metadata(audio);
    if (!meta) return std::unexpected(meta.error());
    Existing out{*meta, std::nullopt};
    // A cache made again from the audio, replaced unsynced: what a write of it that died left
    // goes the first time this process reads it, before any write of it.
    quarn_storage::atomic::sweep_temporaries_once(doc);
    quarn_storage::UniqueFd fd(::open(doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return out;
        return Failure("analysis_failed");
    }
    auto text = quarn_storage::read_document_fd(fd.get(), kMaxDocumentBytes);
    // Not UTF-8, or far too large, is not a document this library wrote: it counts as absent,
    // so the analysis is computed again and the document replaced.
    if (!text && text.error() == std::errc::file_too_large) return out;
    if (!text) return Failure("analysis_failed");
    if (!quarn_storage::utf8::valid(*text)) return out;
    out.text = std::move(*text);
    return out;
}

// The worker's end, whether or not anybody still waits for it.
enum : int { kRunning = 0, kFinished = 1, kAbandoned = 2 };

boost::asio::awaitable<void>
drive_worker(Analyzer analyzer, fs::path audio, std::shared_ptr<std::atomic<int>> state,
             std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<int>> abandoned,
             std::shared_ptr<TrackAnalysis> owner, std::function<void()> ended,
             quarn_async::OneshotSender<std::expected<WorkerOutput, std::string>> tx) {
    std::expected<WorkerOutput, std::string> out = Failure("worker_error");
    try {
        auto work = [&analyzer, &audio, &stop] { return run_worker(analyzer, audio, stop.get()); };
        out = co_await quarn_async::run_blocking(std::move(work));
    } catch (...) {
        out = Failure("worker_error");
    }
    if (state->exchange(kFinished) == kAbandoned) {
        abandoned->fetch_sub(1);
        ended();
    }
    (void)tx.send(std::move(out));
    (void)owner;
}

} // namespace

TrackAnalysisError error_for(std::string_view code) {
    std::string_view message = "track analysis unavailable";
    if (code == "unsupported_format")
        message = "track format does not support waveform analysis";
    else if (code == "analysis_too_large")
        message = "track is too large for waveform analysis";
    else if (code == "source_changed")
        message = "track audio changed during analysis";
    else if (code == "analysis_cancelled")
        message = "track analysis cancelled";
    else if (code == "analysis_shutdown")
        message = "track analysis is shutting down";
    else if (code == "non_finite_sample")
        message = "track contains invalid floating-point samples";
    return {std::string(code), std::string(message)};
}

fs::path sidecar_path(const TrackRecord& record) {
    const fs::path audio(record.file_path);
    if (!audio.has_parent_path()) return fs::path(sidecar::kFileName);
    return audio.parent_path() / sidecar::kFileName;
}

std::expected<WorkerOutput, std::string> run_worker(const Analyzer& analyzer, const fs::path& audio,
                                                    const std::atomic<bool>* abandoned) {
    auto stopped = [abandoned] { return abandoned && abandoned->load(); };
    struct stat first {};
    if (::stat(audio.c_str(), &first) != 0) return Failure("analysis_failed");
    if (static_cast<std::uint64_t>(first.st_size) > kMaxAudioBytes)
        return Failure("analysis_too_large");
    if (stopped()) return Failure("analysis_cancelled");
    const quarn_storage::UniqueFd fd =
        quarn_storage::open_regular(audio).value_or(quarn_storage::UniqueFd());
    if (!fd) return Failure("analysis_failed");
    auto bytes = quarn_storage::read_whole_fd(fd.get(), kMaxAudioBytes + 1);
    if (!bytes) return Failure("analysis_failed");
    if (bytes->size() > kMaxAudioBytes) return Failure("analysis_too_large");
    if (stopped()) return Failure("analysis_cancelled");
    auto analysis = analyzer(std::as_bytes(std::span(*bytes)));
    if (!analysis) return Failure(analysis.error());
    struct stat second {};
    if (::fstat(fd.get(), &second) != 0 || ::stat(audio.c_str(), &second) != 0)
        return Failure("analysis_failed");
    if (second.st_size != first.st_size || sidecar::mtime_ms(second) != sidecar::mtime_ms(first))
        return Failure("source_changed");
    return WorkerOutput{std::move(*analysis),
                        {quarn_storage::hash::sha256_hex(*bytes),
                         static_cast<double>(second.st_size), sidecar::mtime_ms(second)}};
}

TrackAnalysis::TrackAnalysis(Private, Analyzer analyzer,
                             std::chrono::steady_clock::duration timeout,
                             boost::asio::any_io_executor executor)
    : analyzer_(std::move(analyzer)), timeout_(timeout), executor_(std::move(executor)) {}

std::shared_ptr<TrackAnalysis>
TrackAnalysis::with_timeout(Analyzer analyzer, std::chrono::steady_clock::duration timeout,
                            boost::asio::any_io_executor executor) {
    return std::make_shared<TrackAnalysis>(Private{}, std::move(analyzer), timeout,
                                           std::move(executor));
}

std::uint64_t TrackAnalysis::jobs_started() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

std::uint64_t TrackAnalysis::held_back() const {
    return held_back_.load();
}

bool TrackAnalysis::blocked(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return blocked_.contains(id);
}

std::shared_ptr<Job> TrackAnalysis::join_or_start(const TrackRecord& record) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        if (blocked_.contains(record.id)) {
            auto refused = std::make_shared<Job>();
            refused->result.set(std::unexpected(error_for("analysis_cancelled")));
            return refused;
        }
        if (auto it = jobs_.find(record.id); it != jobs_.end()) return it->second;
        job = std::make_shared<Job>();
        job->number = ++counter_;
        jobs_.emplace(record.id, job);
    }
    boost::asio::co_spawn(executor_, run_job(record, job), boost::asio::detached);
    return job;
}

boost::asio::awaitable<void> TrackAnalysis::run_job(TrackRecord record, std::shared_ptr<Job> job) {
    auto self = shared_from_this();
    JobResult result = std::unexpected(error_for("analysis_failed"));
    try {
        result = co_await load_or_compute(record, *job);
    } catch (...) {
        result = std::unexpected(error_for("analysis_failed"));
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(record.id); it != jobs_.end() && it->second == job)
            jobs_.erase(it);
    }
    job->result.set(std::move(result));
}

boost::asio::awaitable<JobResult> TrackAnalysis::load_or_compute(const TrackRecord& record,
                                                                 Job& job) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto fail = [](std::string_view code) { return std::unexpected(error_for(code)); };
    std::string format = record.format;
    for (char& c : format)
        c = quarn_json::ascii::to_lower(c);
    if (format != "wav") co_return fail("unsupported_format");

    const fs::path audio(record.file_path);
    std::optional<std::expected<Existing, std::string>> existing;
    try {
        auto read = [audio, doc = sidecar_path(record)] { return read_existing(audio, doc); };
        existing.emplace(co_await quarn_async::run_blocking(std::move(read)));
    } catch (...) {
        existing.emplace(Failure("analysis_failed"));
    }
    if (!*existing) co_return fail((*existing).error());
    std::optional<AudioAnalysis> stored;
    if ((*existing)->text)
        stored = sidecar::decode_analysis_sidecar(
            *(*existing)->text, sidecar::ExpectedSource{record.audio, (*existing)->audio.size,
                                                        (*existing)->audio.mtime_ms});
    if (blocked(record.id)) co_return fail("analysis_cancelled");
    if (stored) co_return std::move(*stored);

    {
        std::lock_guard lock(mutex_);
        if (shutting_down_) co_return fail("analysis_shutdown");
    }
    const auto epoch = job.notify.epoch();
    if (job.cancelled.load()) co_return std::unexpected(job.cancel_error());
    auto take = permit_.lock();
    auto woken = job.notify.wait_after(epoch);
    auto first = co_await (std::move(take) || std::move(woken));
    if (first.index() == 1) co_return std::unexpected(job.cancel_error());
    auto permit = std::move(std::get<0>(first));
    if (job.cancelled.load()) co_return std::unexpected(job.cancel_error());
    auto computed = co_await compute(record, job);
    permit.unlock();
    if (!computed) {
        if (computed.error() == "cancel") co_return std::unexpected(job.cancel_error());
        co_return fail(computed.error());
    }
    co_return std::move(*computed);
}

// Failures as codes; "cancel" stands for the job's cancel error.
boost::asio::awaitable<std::expected<AudioAnalysis, std::string>>
TrackAnalysis::compute(const TrackRecord& record, Job& job) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (job.cancelled.load()) co_return Failure("cancel");
    // Abandoned workers still running hold this computation back until one ends.
    for (;;) {
        const auto ended = worker_ended_.epoch();
        const auto epoch = job.notify.epoch();
        if (job.cancelled.load()) co_return Failure("cancel");
        if (abandoned_->load() < kMaxAbandonedWorkers) break;
        held_back_.fetch_add(1);
        auto one_ended = worker_ended_.wait_after(ended);
        auto woken = job.notify.wait_after(epoch);
        (void)co_await (std::move(one_ended) || std::move(woken));
    }

    const fs::path audio(record.file_path);
    auto state = std::make_shared<std::atomic<int>>(kRunning);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = quarn_async::oneshot<std::expected<WorkerOutput, std::string>>();
    std::function<void()> ended = [self = shared_from_this()] { self->worker_ended_.notify_all(); };
    boost::asio::co_spawn(executor_,
                          drive_worker(analyzer_, audio, state, stop, abandoned_,
                                       shared_from_this(), std::move(ended), std::move(tx)),
                          boost::asio::detached);
    auto abandon = [&] {
        stop->store(true);
        int running = kRunning;
        if (state->compare_exchange_strong(running, kAbandoned)) abandoned_->fetch_add(1);
    };

    const auto epoch = job.notify.epoch();
    if (job.cancelled.load()) {
        abandon();
        co_return Failure("cancel");
    }
    boost::asio::steady_timer timer(executor_, timeout_);
    auto received = rx.receive();
    auto timed_out = timer.async_wait(boost::asio::use_awaitable);
    auto woken = job.notify.wait_after(epoch);
    auto first = co_await (std::move(received) || std::move(timed_out) || std::move(woken));
    if (first.index() == 1) {
        abandon();
        co_return Failure("analysis_timeout");
    }
    if (first.index() == 2) {
        abandon();
        co_return Failure("cancel");
    }
    auto delivered = std::move(std::get<0>(first));
    if (!delivered) co_return Failure("worker_error");
    if (!*delivered) co_return Failure(delivered->error());
    WorkerOutput output = std::move(**delivered);
    if (job.cancelled.load()) co_return Failure("cancel");

    auto stat_audio = [audio] { return metadata(audio); };
    auto now = co_await quarn_async::run_blocking(stat_audio);
    if (!now) co_return Failure(now.error());
    if (now->size != output.identity.size || now->mtime_ms != output.identity.mtime_ms)
        co_return Failure("source_changed");
    auto text = sidecar::encode_analysis_sidecar(output.analysis, output.identity);
    if (!text) co_return Failure("invalid_worker_result");
    auto checked = sidecar::decode_analysis_sidecar(
        *text,
        sidecar::ExpectedSource{record.audio, output.identity.size, output.identity.mtime_ms});
    if (!checked) co_return Failure("invalid_worker_result");

    // Computed again from the audio when a power cut takes it back or tears it.
    const quarn_storage::atomic::AtomicWrite write(
        sidecar_path(record), quarn_storage::atomic::AtomicOptions::rebuildable_cache(
                                  quarn_storage::atomic::TmpName::Fixed));
    std::optional<std::string> failed;
    auto staged = co_await write.stage(std::move(*text));
    if (!staged) failed = "analysis_failed";
    if (!failed) {
        auto again = co_await quarn_async::run_blocking(stat_audio);
        if (!again)
            failed = again.error();
        else if (job.cancelled.load())
            failed = "cancel";
        else if (again->size != output.identity.size || again->mtime_ms != output.identity.mtime_ms)
            failed = "source_changed";
    }
    if (!failed) {
        auto committed = co_await write.commit();
        if (!committed) failed = "analysis_failed";
    }
    if (failed) {
        (void)co_await write.discard();
        co_return Failure(*failed);
    }
    if (job.cancelled.load()) co_return Failure("cancel"); // the document stays written
    co_return std::move(*checked);
}

boost::asio::awaitable<JobResult> TrackAnalysis::analyse(TrackRecord record) {
    auto job = join_or_start(record);
    co_return co_await wait_result(std::move(job));
}

boost::asio::awaitable<service::TrackAnalysis::Outcome> TrackAnalysis::ensure(TrackRecord record) {
    auto result = co_await analyse(std::move(record));
    if (!result) co_return std::unexpected(std::move(result.error().message));
    co_return std::move(*result);
}

namespace {
boost::asio::awaitable<void> follow(std::shared_ptr<Job> job, TrackRecord record,
                                    service::TrackAnalysis::FollowUp follow_up) {
    auto result = co_await wait_result(job);
    if (!result || !follow_up) co_return;
    auto next = follow_up(std::move(record), std::move(*result));
    co_await std::move(next);
}
} // namespace

void TrackAnalysis::schedule(TrackRecord record, FollowUp follow_up) {
    auto job = join_or_start(record);
    boost::asio::co_spawn(executor_,
                          follow(std::move(job), std::move(record), std::move(follow_up)),
                          boost::asio::detached);
}

boost::asio::awaitable<void> TrackAnalysis::cancel_jobs(std::string id) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        blocked_.insert(id);
        if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
    }
    if (!job) co_return;
    job->cancel();
    (void)co_await wait_result(std::move(job));
}

void TrackAnalysis::release(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = blocked_.find(id); it != blocked_.end()) blocked_.erase(it);
}

boost::asio::awaitable<void> TrackAnalysis::shutdown() {
    std::vector<std::shared_ptr<Job>> running;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        for (auto& [id, job] : jobs_)
            running.push_back(job);
    }
    for (auto& job : running) {
        job->shutdown.store(true);
        job->cancel();
    }
    for (auto& job : running)
        (void)co_await wait_result(job);
}

} // namespace quarn_library::analysis::supervisor
