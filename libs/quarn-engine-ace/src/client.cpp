#include "quarn_engine_ace/client.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_engine_ace/evidence.hpp"
#include "quarn_engine_ace/progress_tracker.hpp"
#include "quarn_engine_ace/protocol.hpp"
#include "quarn_engine_api/take_sink.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace quarn_engine_ace::client {

using quarn_contract::engine::JobError;
using quarn_contract::engine::JobResult;
using quarn_contract::engine::JobStatus;
using quarn_contract::generation_record::GenerationPhaseName;
using quarn_contract::generation_record::GenerationTraceEvent;
using quarn_contract::generation_record::GenerationTraceEventName;
using quarn_json::Finite;
using quarn_sidecar::transport::TransportError;
using quarn_sidecar::transport::TransportRequest;
using transport::EngineTransport;
using transport::LiveTransportJob;

namespace {

// A clock reading as the evidence's unsigned milliseconds (a clock before 1970 reads 0).
std::uint64_t epoch_ms(std::int64_t ms) {
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr std::size_t kHistory = 64;

// The carved WAV as the sink stores it; the text is let go at once.
quarn_engine_api::take_sink::Bytes to_bytes(std::string wav) {
    const auto* first = reinterpret_cast<const std::byte*>(wav.data());
    return quarn_engine_api::take_sink::Bytes(first, first + wav.size());
}

double progress_of(JobStatus s) {
    switch (s) {
    case JobStatus::Queued:
        return 0.0;
    case JobStatus::Lm:
        return 0.1;
    case JobStatus::Synth:
        return 0.5;
    case JobStatus::Finishing:
        return 0.9;
    case JobStatus::Done:
        return 1.0;
    case JobStatus::Error:
        return 0.0;
    }
    return 0.0;
}

struct Settle {
    bool settled = false;
    std::optional<JobState> state;
};

struct LiveJob {
    std::shared_ptr<LiveTransportJob> transport = std::make_shared<LiveTransportJob>();
    mutable std::mutex id_mutex;
    std::optional<std::string> engine_job_id;

    std::optional<std::string> engine_id() const {
        std::lock_guard lock(id_mutex);
        if (engine_job_id && !engine_job_id->empty()) return engine_job_id;
        return std::nullopt;
    }
    void set_engine_id(std::string id) {
        std::lock_guard lock(id_mutex);
        engine_job_id = std::move(id);
    }
};

template <class T> using Result = std::expected<T, EngineError>;

} // namespace

struct EngineClient::Inner : std::enable_shared_from_this<EngineClient::Inner> {
    std::shared_ptr<TakeSink> sink;
    boost::asio::any_io_executor executor;
    std::function<std::string()> new_job_id;
    std::shared_ptr<Clock> clock;
    EngineTransport transport;
    std::uint64_t poll_interval_ms;
    std::uint64_t lm_timeout_ms;
    std::uint64_t synth_timeout_ms;
    std::uint64_t synth_result_max_bytes;

    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<LiveJob>>> live;
    std::deque<std::string> finished;
    std::map<std::string, JobState, std::less<>> jobs;
    std::map<std::string, std::shared_ptr<quarn_async::Watch<Settle>>, std::less<>> watches;
    std::map<std::string, std::string, std::less<>> blueprints;
    std::map<std::string, progress_tracker::ProgressTracker, std::less<>> trackers;

    explicit Inner(EngineDeps d)
        : sink(std::move(d.sink)), executor(std::move(d.executor)),
          new_job_id(d.new_job_id ? std::move(d.new_job_id) : quarn_contract::random::uuid_v4),
          clock(d.clock ? std::move(d.clock) : std::make_shared<transport::SystemClock>()),
          transport(std::move(d.sidecar), clock, d.cancel_timeout_ms),
          poll_interval_ms(d.poll_interval_ms), lm_timeout_ms(d.lm_timeout_ms),
          synth_timeout_ms(d.synth_timeout_ms), synth_result_max_bytes(d.synth_result_max_bytes) {}

    void set(const std::string& id, JobStatus status, std::optional<JobResult> result = {}) {
        JobState s;
        s.status = status;
        s.progress = Finite::or_zero(progress_of(status));
        s.result = std::move(result);
        std::lock_guard lock(mutex);
        jobs[id] = std::move(s);
    }

    void record_failure(const std::string& id, const LiveJob& job, EngineError error) {
        if (auto aborted = job.transport->aborted())
            error = std::move(*aborted);
        else if (job.transport->is_cancelled())
            error = EngineError("job_cancelled", "generation stopped");
        std::lock_guard lock(mutex);
        JobState s;
        s.status = JobStatus::Error;
        auto it = jobs.find(id);
        s.progress = it != jobs.end() ? it->second.progress : Finite{};
        s.error = JobError{std::move(error.code), std::move(error.message), {}};
        jobs[id] = std::move(s);
    }

    void settle(const std::string& id) {
        std::vector<std::shared_ptr<quarn_async::Watch<Settle>>> dropped;
        std::lock_guard lock(mutex);
        std::erase_if(live, [&](const auto& e) { return e.first == id; });
        std::optional<JobState> state;
        if (auto it = jobs.find(id); it != jobs.end()) state = it->second;
        if (auto w = watches.find(id); w != watches.end()) w->second->set(Settle{true, state});
        finished.push_back(id);
        while (finished.size() > kHistory) {
            const std::string old = std::move(finished.front());
            finished.pop_front();
            jobs.erase(old);
            if (auto w = watches.find(old); w != watches.end()) {
                dropped.push_back(std::move(w->second));
                watches.erase(w);
            }
            blueprints.erase(old);
            trackers.erase(old);
        }
        // Closing a dropped cell wakes its waiters with nothing; it is done after the lock goes.
        (void)dropped;
    }

    Result<std::string> check(const LiveJob& job, std::string_view what) const {
        if (auto aborted = job.transport->aborted()) return std::unexpected(std::move(*aborted));
        if (job.transport->is_cancelled())
            return std::unexpected(EngineError("job_cancelled", std::string(what)));
        return std::string();
    }

    boost::asio::awaitable<Result<std::string>> start_phase(std::shared_ptr<LiveJob> job,
                                                            std::string path, std::string body,
                                                            std::string label,
                                                            std::int64_t deadline) {
        if (auto c = check(*job, path + " skipped — job stopped"); !c)
            co_return std::unexpected(std::move(c.error()));
        auto request = TransportRequest::post(path);
        request.json_text(std::move(body));
        auto sent = transport.request(std::move(request), label, deadline, job->transport);
        auto answer = co_await std::move(sent);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (!answer->ok())
            co_return std::unexpected(
                EngineError("post_failed", fmt::format("{} -> HTTP {}", path, answer->status)));
        auto value = answer->json_value();
        if (!value) co_return std::unexpected(EngineError::other(value.error().display()));
        auto id = protocol::parse_job_id(*value);
        if (!id) co_return std::unexpected(std::move(id.error()));
        job->set_engine_id(*id);
        if (auto aborted = job->transport->aborted()) {
            auto cancel = transport.cancel_upstream(*id);
            (void)co_await std::move(cancel);
            co_return std::unexpected(std::move(*aborted));
        }
        if (job->transport->is_cancelled()) {
            auto cancel = transport.cancel_upstream(*id);
            (void)co_await std::move(cancel);
            co_return std::unexpected(EngineError("job_cancelled", path + " stopped at start"));
        }
        co_return std::move(*id);
    }

    boost::asio::awaitable<Result<std::string>>
    poll_result(std::shared_ptr<LiveJob> job, std::string engine_id, std::string label,
                std::int64_t deadline, std::optional<std::uint64_t> cap) {
        const std::string e = quarn_contract::jsstr::encode_uri_component(engine_id);
        const std::string too_large = TransportError(TransportError::TooLarge{}).display();
        for (;;) {
            if (clock->now() >= deadline)
                co_return std::unexpected(EngineError("timeout", label + " job timed out"));
            if (auto c = check(*job, label + " job stopped"); !c)
                co_return std::unexpected(std::move(c.error()));
            auto result_request = TransportRequest::get("/job?id=" + e + "&result=1");
            result_request.max_bytes = cap;
            auto sent =
                transport.request(std::move(result_request), label, deadline, job->transport);
            auto result = co_await std::move(sent);
            if (!result) {
                if (cap && result.error().message == too_large)
                    co_return std::unexpected(EngineError(
                        "result_too_large",
                        fmt::format("the {} result is larger than {} bytes", label, *cap)));
                co_return std::unexpected(std::move(result.error()));
            }
            if (result->status == 200 && !result->body.empty()) co_return std::move(result->body);
            auto status_request = TransportRequest::get("/job?id=" + e);
            auto polled =
                transport.request(std::move(status_request), label, deadline, job->transport);
            auto status = co_await std::move(polled);
            if (!status) co_return std::unexpected(std::move(status.error()));
            if (status->ok()) {
                auto value = status->json_value();
                const auto* o = value ? value->if_object() : nullptr;
                const auto* s = o ? o->if_contains("status") : nullptr;
                const std::string text = s && s->is_string() ? std::string(s->get_string()) : "";
                if (protocol::is_terminal_failure(text)) {
                    std::string lower = text;
                    for (auto& ch : lower)
                        ch = quarn_json::ascii::to_lower(ch);
                    co_return std::unexpected(EngineError("job_" + lower, label + " job " + text));
                }
            }
            co_await clock->sleep(poll_interval_ms);
        }
    }

    boost::asio::awaitable<Result<void>> run_chain(std::string id, std::shared_ptr<LiveJob> job,
                                                   GenerateRequest request,
                                                   GenerationEngineIdentity identity,
                                                   std::optional<std::string> blueprint) {
        const std::int64_t started_at = clock->now();
        evidence::GenerationPhaseRecorder recorder;
        GenerationTraceEvent started;
        started.at = Finite::or_zero(static_cast<double>(started_at));
        started.event = GenerationTraceEventName::Started;
        recorder.push(started);
        set(id, JobStatus::Lm);
        recorder.start(GenerationPhaseName::Lm, clock->now());
        const quarn_json::Object lm = protocol::lm_body(request);
        std::string lm_result;
        if (blueprint) {
            if (!protocol::valid_comparison_blueprint(*blueprint))
                co_return std::unexpected(
                    EngineError("bad_blueprint", "comparison blueprint is invalid"));
            lm_result = std::move(*blueprint);
        } else {
            const std::int64_t deadline = clock->now() + static_cast<std::int64_t>(lm_timeout_ms);
            auto start = start_phase(job, "/lm", quarn_json::to_string(lm), "lm", deadline);
            auto engine_id = co_await std::move(start);
            if (!engine_id) co_return std::unexpected(std::move(engine_id.error()));
            recorder.set_engine_job_id(*engine_id);
            auto poll = poll_result(job, *engine_id, "lm", deadline, std::nullopt);
            auto bytes = co_await std::move(poll);
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            lm_result = quarn_storage::utf8::lossy(*bytes);
        }
        if (protocol::valid_comparison_blueprint(lm_result)) {
            std::lock_guard lock(mutex);
            blueprints[id] = lm_result;
        }
        recorder.finish(clock->now());

        set(id, JobStatus::Synth);
        recorder.start(GenerationPhaseName::Synth, clock->now());
        const std::int64_t deadline = clock->now() + static_cast<std::int64_t>(synth_timeout_ms);
        auto body = protocol::synth_body(lm_result, protocol::kOutputFormat, &request);
        if (!body) co_return std::unexpected(std::move(body.error()));
        quarn_json::Array array;
        for (auto& o : *body)
            array.emplace_back(std::move(o));
        const std::string synth_text = quarn_json::to_string(quarn_json::Value(std::move(array)));
        auto start = start_phase(job, "/synth", synth_text, "synth", deadline);
        auto engine_id = co_await std::move(start);
        if (!engine_id) co_return std::unexpected(std::move(engine_id.error()));
        recorder.set_engine_job_id(*engine_id);
        auto poll = poll_result(job, *engine_id, "synth", deadline, synth_result_max_bytes);
        auto result = co_await std::move(poll);
        if (!result) co_return std::unexpected(std::move(result.error()));
        recorder.finish(clock->now());

        set(id, JobStatus::Finishing);
        recorder.start(GenerationPhaseName::Finishing, clock->now());
        auto wav = protocol::carve_wav(*result);
        if (!wav) co_return std::unexpected(std::move(wav.error()));
        result->clear();
        GenerationTraceEvent validated;
        validated.at = Finite::or_zero(static_cast<double>(clock->now()));
        validated.event = GenerationTraceEventName::AudioValidated;
        validated.phase = GenerationPhaseName::Finishing;
        recorder.push(validated);

        // Everything the evidence needs is ready before the track is stored, so that a stored
        // track only waits for its own id.
        EngineGenerationEvidence evidence;
        evidence.request = request;
        evidence.effective_request = lm;
        evidence.engine = identity;
        evidence.job_id = id;
        evidence.started_at = epoch_ms(started_at);
        evidence.resolved_synth_text = synth_text;

        quarn_engine_api::take_sink::Take take{
            id, request, to_bytes(std::move(wav->bytes)), wav->facts, identity, std::nullopt};
        auto write = sink->add_take(std::move(take));
        auto track = co_await std::move(write);
        if (!track) co_return std::unexpected(EngineError::other(std::move(track.error())));
        recorder.finish(clock->now());
        evidence.finished_at = epoch_ms(clock->now());
        evidence.phases = recorder.phases();
        evidence.trace = recorder.trace();
        auto save = sink->save_evidence(*track, std::move(evidence));
        auto saved = co_await std::move(save);
        if (!saved) {
            // A take without its provenance is not kept.
            auto discard = sink->discard(*track);
            co_await std::move(discard);
            co_return std::unexpected(EngineError::other(std::move(saved.error())));
        }
        set(id, JobStatus::Done, JobResult{*track, "wav", std::nullopt, {}});
        co_return Result<void>{};
    }

    static boost::asio::awaitable<void> drive(std::shared_ptr<Inner> self, std::string id,
                                              GenerateRequest request,
                                              GenerationEngineIdentity identity,
                                              std::optional<std::string> blueprint) {
        std::shared_ptr<LiveJob> job;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& [jid, j] : self->live)
                if (jid == id) job = j;
        }
        if (!job) job = std::make_shared<LiveJob>();
        Result<void> outcome = Result<void>(std::unexpect, EngineError::other("job task failed"));
        try {
            auto chain = self->run_chain(id, job, std::move(request), std::move(identity),
                                         std::move(blueprint));
            outcome = co_await std::move(chain);
        } catch (const std::exception& e) {
            outcome = Result<void>(std::unexpect, EngineError::other(e.what()));
        }
        if (!outcome) self->record_failure(id, *job, std::move(outcome.error()));
        self->settle(id);
    }
};

EngineDeps EngineDeps::make(EngineSidecar sidecar, std::shared_ptr<TakeSink> sink,
                            boost::asio::any_io_executor executor) {
    EngineDeps d{std::move(sidecar), std::move(sink), std::move(executor), {}, {}};
    d.new_job_id = quarn_contract::random::uuid_v4;
    d.clock = std::make_shared<transport::SystemClock>();
    return d;
}

EngineClient::EngineClient(EngineDeps deps) : inner_(std::make_shared<Inner>(std::move(deps))) {}
EngineClient::~EngineClient() = default;

std::expected<std::string, EngineError>
EngineClient::generate(GenerateRequest request, std::optional<GenerationEngineIdentity> identity,
                       std::optional<std::string> blueprint) const {
    std::string id;
    {
        std::lock_guard lock(inner_->mutex);
        if (!inner_->live.empty())
            return std::unexpected(
                EngineError("engine_busy", "the engine already has an active job"));
        id = inner_->new_job_id();
        inner_->jobs[id] = JobState{};
        inner_->watches[id] = std::make_shared<quarn_async::Watch<Settle>>(Settle{});
        inner_->trackers[id] = {};
        inner_->live.emplace_back(id, std::make_shared<LiveJob>());
    }
    auto task =
        Inner::drive(inner_, id, std::move(request),
                     identity.value_or(GenerationEngineIdentity::unknown()), std::move(blueprint));
    boost::asio::co_spawn(inner_->executor, std::move(task), boost::asio::detached);
    return id;
}

std::optional<JobState> EngineClient::job_state(std::string_view job_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->jobs.find(job_id);
    if (it == inner_->jobs.end()) return std::nullopt;
    JobState copy = it->second;
    if (auto t = inner_->trackers.find(job_id); t != inner_->trackers.end())
        t->second.decorate(copy);
    return copy;
}

boost::asio::awaitable<std::optional<JobState>> EngineClient::settled(std::string job_id) const {
    std::optional<quarn_async::WatchReceiver<Settle>> receiver;
    {
        std::lock_guard lock(inner_->mutex);
        if (auto w = inner_->watches.find(job_id); w != inner_->watches.end()) {
            receiver.emplace(w->second->subscribe());
        } else {
            auto it = inner_->jobs.find(job_id);
            if (it == inner_->jobs.end()) co_return std::nullopt;
            co_return it->second;
        }
    }
    if (auto now = receiver->get(); now.settled) co_return now.state;
    auto waited = co_await receiver->wait_for([](const Settle& s) { return s.settled; });
    if (!waited) co_return std::nullopt;
    co_return waited->state;
}

std::optional<std::string> EngineClient::blueprint(std::string_view job_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->blueprints.find(job_id);
    if (it == inner_->blueprints.end()) return std::nullopt;
    return it->second;
}

boost::asio::awaitable<void> EngineClient::cancel(std::string job_id) const {
    std::shared_ptr<LiveJob> job;
    {
        std::lock_guard lock(inner_->mutex);
        for (const auto& [id, j] : inner_->live)
            if (id == job_id) job = j;
    }
    if (!job) co_return;
    job->transport->cancel();
    job->transport->wake();
    if (auto engine_id = job->engine_id()) {
        auto cancel = inner_->transport.cancel_upstream(*engine_id);
        (void)co_await std::move(cancel);
    }
}

boost::asio::awaitable<std::optional<std::string>>
EngineClient::abort_active(std::string code, std::string message) const {
    std::shared_ptr<LiveJob> job;
    std::string id;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->live.empty()) co_return std::nullopt;
        id = inner_->live.front().first;
        job = inner_->live.front().second;
    }
    job->transport->set_aborted(EngineError(std::move(code), std::move(message)));
    job->transport->wake();
    if (auto engine_id = job->engine_id()) {
        auto cancel = inner_->transport.cancel_upstream(*engine_id);
        (void)co_await std::move(cancel);
    }
    co_return id;
}

std::vector<progress::GenerationProgressEvent>
EngineClient::ingest_stderr_line(std::string_view line) const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->live.empty()) return {};
    const std::string id = inner_->live.back().first;
    auto& tracker = inner_->trackers[id];
    std::vector<progress::GenerationProgressEvent> out;
    for (auto& item : tracker.parser.push(line)) {
        tracker.digest.apply(item);
        out.push_back({id, std::move(item)});
    }
    return out;
}

const boost::asio::any_io_executor& EngineClient::executor() const {
    return inner_->executor;
}

GenerationClientFactory engine_client_factory(boost::asio::any_io_executor executor) {
    return [executor](EngineSidecar sidecar,
                      std::shared_ptr<TakeSink> sink) -> std::shared_ptr<GenerationClient> {
        return std::make_shared<EngineClient>(
            EngineDeps::make(std::move(sidecar), std::move(sink), executor));
    };
}

} // namespace quarn_engine_ace::client
