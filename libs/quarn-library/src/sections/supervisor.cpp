#include "quarn_library/sections/supervisor.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace quarn_library::sections::supervisor {

// One job: its number and its one result, which every waiter receives a copy of.
struct TrackSections::Job {
    std::uint64_t number = 0;
    quarn_async::Watch<std::optional<SectionsResult>> result;
};

namespace {

using Failure = std::unexpected<std::string>;
using analysis::sidecar::AnalysisSourceIdentity;

// The document as stored: what wrote it, which audio it describes, and the analysis.
struct Persisted {
    std::string kind;
    AnalysisSourceIdentity identity;
    quarn_json::Value analysis;

    static constexpr std::string_view json_name = "Persisted";
    static constexpr auto json_fields() {
        using quarn_json::field;
        return std::tuple{field("kind", &Persisted::kind), field("identity", &Persisted::identity),
                          field("analysis", &Persisted::analysis)};
    }
};

struct Metadata {
    double size = 0;
    double mtime_ms = 0;
};

std::expected<Metadata, std::string> metadata(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure("sections_failed");
    return Metadata{static_cast<double>(st.st_size), analysis::sidecar::mtime_ms(st)};
}

bool lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct Existing {
    Metadata audio;
    std::optional<std::string> text; // none: no usable document, compute
};

std::expected<Existing, std::string> read_existing(const fs::path& audio, const fs::path& doc,
                                                   std::size_t max_bytes) {
    auto meta = metadata(audio);
    if (!meta) return std::unexpected(meta.error());
    Existing out{*meta, std::nullopt};
    struct stat st {};
    if (::stat(doc.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        return Failure("sections_failed");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return out;
    quarn_storage::UniqueFd fd(::open(doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return out;
    auto text = quarn_storage::read_whole_fd(fd.get(), max_bytes + 1);
    if (!text || text->size() > max_bytes) return out;
    out.text = std::move(*text);
    return out;
}

struct WorkerOutput {
    AnalysisV1 analysis;
    AnalysisSourceIdentity identity;
};

// On a blocking thread: the audio's digest (read as a stream), the analysis, and proof that the
// file did not change meanwhile.
std::expected<WorkerOutput, std::string>
run_worker(const MirAnalyzer& analyzer, const fs::path& audio, const std::string& track_id) {
    struct stat first {};
    if (::stat(audio.c_str(), &first) != 0) return Failure("sections_failed");
    if (static_cast<std::uint64_t>(first.st_size) > kMaxAudioBytes)
        return Failure("sections_too_large");
    auto digest = quarn_storage::hash::sha256_file_capped_blocking(audio, kMaxAudioBytes);
    if (!digest)
        return Failure(digest.error().too_large() ? "sections_too_large" : "sections_failed");
    auto analysis = analyzer(audio, track_id);
    if (!analysis) return Failure(analysis.error());
    struct stat second {};
    if (::stat(audio.c_str(), &second) != 0) return Failure("sections_failed");
    if (second.st_size != first.st_size ||
        analysis::sidecar::mtime_ms(second) != analysis::sidecar::mtime_ms(first))
        return Failure("source_changed");
    return WorkerOutput{
        std::move(*analysis),
        {digest->digest, static_cast<double>(second.st_size), analysis::sidecar::mtime_ms(second)}};
}

boost::asio::awaitable<SectionsResult> wait_result(std::shared_ptr<TrackSections::Job> job) {
    auto receiver = job->result.subscribe();
    if (auto done = job->result.get()) co_return std::move(*done);
    auto resolved = [](const std::optional<SectionsResult>& r) { return r.has_value(); };
    auto wait = receiver.wait_for(resolved);
    auto got = co_await std::move(wait);
    if (!got) co_return std::unexpected(error_for("worker_error"));
    co_return std::move(**got);
}

} // namespace

SectionsError error_for(std::string_view code) {
    std::string_view message = "track sections unavailable";
    if (code == "source_changed")
        message = "track audio changed during section analysis";
    else if (code == "sections_too_large")
        message = "track is too large for section analysis";
    else if (code == "unsupported_format")
        message = "track format does not support section analysis";
    else if (code == "sections_timeout")
        message = "track section analysis timed out";
    return {std::string(code), std::string(message)};
}

MirAnalyzer mir_analyzer() {
    return
        [](const fs::path& path, const std::string& id) -> std::expected<AnalysisV1, std::string> {
            auto analysed = quarn_analysis::analyze::analyze(path, id);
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
    if (!audio.has_parent_path()) return fs::path(kFileName);
    return audio.parent_path() / kFileName;
}

bool analysis_check(const AnalysisV1& analysis, std::string_view track_id) {
    if (analysis.schema != 2 || analysis.id != track_id) return false;
    const double duration = analysis.duration.value();
    if (!std::isfinite(duration) || duration < 0) return false;
    if (!analysis.segments) return true;
    constexpr double kSlack = 0.0015;
    double previous = 0;
    for (const auto& s : *analysis.segments) {
        const double start = s.start.value();
        const double end = s.end.value();
        if (!std::isfinite(start) || !std::isfinite(end)) return false;
        if (start < previous - kSlack || start > end || end > duration + kSlack) return false;
        previous = start;
    }
    return true;
}

std::expected<std::optional<std::string>, std::string>
encode_sections_sidecar(const AnalysisV1& analysis, const AnalysisSourceIdentity& identity,
                        std::size_t max_bytes) {
    quarn_json::Object o;
    o.emplace("kind", quarn_json::String(kKind));
    o.emplace("identity", quarn_json::to_value(identity));
    o.emplace("analysis", quarn_analysis::schema::to_value(analysis));
    std::string text = quarn_json::to_string(quarn_json::Value(std::move(o)));
    text += '\n';
    if (text.size() > max_bytes) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

std::optional<AnalysisV1> decode_sections_sidecar(std::string_view bytes,
                                                  const ExpectedIdentity& expected,
                                                  std::size_t max_bytes) {
    if (bytes.size() > max_bytes) return std::nullopt;
    auto value = quarn_json::parse(bytes);
    if (!value) return std::nullopt;
    auto persisted = quarn_json::from_value<Persisted>(*value);
    if (!persisted || persisted->kind != kKind) return std::nullopt;
    if (!lower_hex_digest(persisted->identity.sha256)) return std::nullopt;
    if (!(persisted->identity.size == expected.size) ||
        !(persisted->identity.mtime_ms == expected.mtime_ms))
        return std::nullopt;
    auto analysis = quarn_analysis::schema::from_value(persisted->analysis);
    if (!analysis || !analysis_check(*analysis, expected.track_id)) return std::nullopt;
    return std::move(*analysis);
}

TrackSections::TrackSections(Private, MirAnalyzer analyzer, Options options)
    : analyzer_(std::move(analyzer)), options_(options) {}

std::shared_ptr<TrackSections> TrackSections::create(MirAnalyzer analyzer, Options options) {
    return std::make_shared<TrackSections>(Private{}, std::move(analyzer), options);
}

std::shared_ptr<TrackSections> TrackSections::with_mir_analyzer() {
    return create(mir_analyzer(), Options{});
}

std::uint64_t TrackSections::jobs_started() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

boost::asio::awaitable<SectionsResult> TrackSections::ensure(TrackRecord record) {
    std::shared_ptr<Job> job;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(record.id); it != jobs_.end()) {
            job = it->second;
        } else {
            job = std::make_shared<Job>();
            job->number = ++counter_;
            jobs_.emplace(record.id, job);
            started = true;
        }
    }
    if (started) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, run_job(record, job), boost::asio::detached);
    }
    co_return co_await wait_result(std::move(job));
}

boost::asio::awaitable<void> TrackSections::run_job(TrackRecord record, std::shared_ptr<Job> job) {
    auto self = shared_from_this();
    SectionsResult result = std::unexpected(error_for("worker_error"));
    try {
        auto done = co_await load_or_compute(record);
        if (done)
            result = std::move(*done);
        else
            result = std::unexpected(error_for(done.error()));
    } catch (...) {
        result = std::unexpected(error_for("worker_error"));
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(record.id); it != jobs_.end() && it->second == job)
            jobs_.erase(it);
    }
    job->result.set(std::move(result));
}

boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
TrackSections::load_or_compute(const TrackRecord& record) {
    const fs::path audio(record.file_path);
    std::expected<Existing, std::string> existing = Failure("sections_failed");
    try {
        auto read = [audio, doc = sidecar_path(record), max = options_.max_bytes] {
            return read_existing(audio, doc, max);
        };
        existing = co_await quarn_async::run_blocking(std::move(read));
    } catch (...) {
        existing = Failure("sections_failed");
    }
    if (!existing) co_return Failure(existing.error());
    if (existing->text) {
        auto stored = decode_sections_sidecar(
            *existing->text,
            ExpectedIdentity{record.id, existing->audio.size, existing->audio.mtime_ms},
            options_.max_bytes);
        if (stored) co_return std::move(*stored);
    }
    auto take = compute_lock_.lock();
    auto permit = co_await std::move(take);
    auto computed = co_await compute(record);
    permit.unlock();
    co_return computed;
}

boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
TrackSections::compute(const TrackRecord& record) {
    using namespace boost::asio::experimental::awaitable_operators;
    const fs::path audio(record.file_path);
    auto executor = co_await boost::asio::this_coro::executor;
    // The worker runs to its end on its blocking thread even after a time-out; its result then
    // goes nowhere.
    auto [tx, rx] = quarn_async::oneshot<std::expected<WorkerOutput, std::string>>();
    auto drive = [](MirAnalyzer analyzer, fs::path path, std::string id,
                    quarn_async::OneshotSender<std::expected<WorkerOutput, std::string>> sender)
        -> boost::asio::awaitable<void> {
        std::expected<WorkerOutput, std::string> out = Failure("worker_error");
        try {
            auto work = [&analyzer, &path, &id] { return run_worker(analyzer, path, id); };
            out = co_await quarn_async::run_blocking(std::move(work));
        } catch (...) {
            out = Failure("worker_error");
        }
        (void)sender.send(std::move(out));
    };
    auto driven = drive(analyzer_, audio, record.id, std::move(tx));
    boost::asio::co_spawn(executor, std::move(driven), boost::asio::detached);

    boost::asio::steady_timer timer(executor, options_.timeout);
    auto received = rx.receive();
    auto timed_out = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(received) || std::move(timed_out));
    if (first.index() == 1) co_return Failure("sections_timeout");
    auto delivered = std::move(std::get<0>(first));
    if (!delivered) co_return Failure("worker_error");
    if (!*delivered) co_return Failure(delivered->error());
    WorkerOutput output = std::move(**delivered);

    if (!analysis_check(output.analysis, record.id)) co_return Failure("invalid_analyzer_result");
    auto text = encode_sections_sidecar(output.analysis, output.identity, options_.max_bytes);
    if (!text) co_return Failure("invalid_analyzer_result");
    if (!*text) co_return Failure("sections_too_large");

    quarn_storage::atomic::AtomicWrite write(sidecar_path(record),
                                             quarn_storage::atomic::TmpName::Fixed);
    auto stat_audio = [audio] { return metadata(audio); };
    std::optional<std::string> failed;
    auto staged = co_await write.stage(std::move(**text));
    if (!staged) failed = "sections_failed";
    if (!failed) {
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
