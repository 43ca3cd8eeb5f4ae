#include "quarn_training/pipeline.hpp"

#include "quarn_training/stages.hpp"
#include "quarn_training/util.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cassert>
#include <random>

namespace quarn_training::pipeline {

namespace asio = boost::asio;
using quarn_json::Finite;
using quarn_json::Value;

namespace {

constexpr std::string_view kLogTarget = "quarn_training::pipeline";
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

std::string error_text(const std::exception& e) {
    return std::string("the training run stopped unexpectedly: ") + e.what();
}

} // namespace

// Publishes at most one progress event per interval for one run; every report still reaches
// the stage record, and the end of each stage publishes the whole list.
struct ProgressGate {
    std::chrono::steady_clock::time_point last{};
    bool sent = false;

    bool pass(std::chrono::milliseconds interval) {
        const auto now = std::chrono::steady_clock::now();
        if (sent && now - last < interval) return false;
        sent = true;
        last = now;
        return true;
    }
};

TrainingError unknown_job(std::string_view id) {
    return TrainingError::msg("unknown training job " + std::string(id));
}

std::string job_id_at(std::int64_t now_ms) {
    std::string id = "tj-";
    id += quarn_contract::jsstr::base36(now_ms < 1 ? 0 : static_cast<std::uint64_t>(now_ms));
    id += '-';
    std::uniform_int_distribution<std::size_t> pick(0, kDigits.size() - 1);
    for (int i = 0; i < 6; ++i)
        id += kDigits[pick(thread_generator())];
    return id;
}

std::vector<TrainingStageRecord> stage_plan(const std::vector<TrainingCategory>& categories,
                                            bool community) {
    using N = TrainingStageName;
    std::vector<N> names{N::Scan, N::Stems, N::Tag, N::Dataset};
    const auto has = [&](TrainingCategory c) {
        return std::find(categories.begin(), categories.end(), c) != categories.end();
    };
    if (has(TrainingCategory::Texture)) names.push_back(N::TrainTexture);
    if (has(TrainingCategory::Groove)) names.push_back(N::TrainGroove);
    names.push_back(N::Export);
    if (community) {
        names.push_back(N::Upload);
        names.push_back(N::Pulldown);
    } else {
        names.push_back(N::Register);
    }
    std::vector<TrainingStageRecord> stages;
    stages.reserve(names.size());
    for (N name : names) {
        TrainingStageRecord stage;
        stage.name = name;
        stage.status = TrainingStageStatus::Queued;
        stages.push_back(std::move(stage));
    }
    return stages;
}

void apply_failure(TrainingJobRecord& job, bool cancelled, std::string_view text) {
    auto& stages = job.view.stages;
    auto active = std::find_if(stages.begin(), stages.end(), [](const TrainingStageRecord& s) {
        return s.status == TrainingStageStatus::Active;
    });
    if (cancelled) {
        job.view.status = TrainingJobStatus::Cancelled;
    } else {
        job.view.status = TrainingJobStatus::Failed;
        job.view.error = std::string(text);
    }
    if (active != stages.end()) {
        active->status = TrainingStageStatus::Failed;
        active->error = std::string(cancelled ? kStageCancelledError : text);
    }
}

void close_passed(TrainingJobRecord& job) {
    job.view.status = job.view.visibility == TrainingVisibility::Private
                          ? TrainingJobStatus::Saved
                          : TrainingJobStatus::AwaitingUpload;
    job.view.error.reset();
}

void reset_for_resume(TrainingJobRecord& job, std::int64_t now) {
    for (auto& stage : job.view.stages) {
        if (stage.status != TrainingStageStatus::Failed) continue;
        stage.status = TrainingStageStatus::Queued;
        stage.percent = Finite{};
        stage.error.reset();
    }
    job.view.status = TrainingJobStatus::Running;
    job.view.error.reset();
    job.view.updated_at = now;
}

// ---- State ----------------------------------------------------------------------------------

TrainingJobRecord* State::find(std::string_view id) {
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const TrainingJobRecord& j) { return j.view.id == id; });
    return it == jobs.end() ? nullptr : &*it;
}

std::vector<TrainingJobView> State::views() const {
    std::vector<TrainingJobView> out;
    out.reserve(jobs.size());
    for (const auto& job : jobs) {
        out.push_back(job.view);
        if (save_failure && unsaved.contains(job.view.id)) {
            std::string note = std::string(kUnsavedPrefix) + *save_failure;
            auto& error = out.back().error;
            error = error ? *error + " " + note : note;
        }
    }
    return out;
}

// ---- Inner ----------------------------------------------------------------------------------

Inner::Inner(TrainingPipelineDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : util::system_now) {}

std::vector<TrainingJobView> Inner::views() {
    std::lock_guard lock(mutex_);
    return state_.views();
}

void Inner::emit_jobs() {
    deps_.host->emit_jobs(views());
}

std::string Inner::make_id() {
    return deps_.ids ? deps_.ids() : job_id_at(now());
}

CancelFlag Inner::claim(State& state, std::string id) {
    auto cancel = std::make_shared<quarn_sidecar::transport::TransportCancel>();
    state.active = Active{std::move(id), cancel};
    return cancel;
}

asio::awaitable<void> Inner::save() {
    auto permit = co_await save_permit_.lock();
    TrainingDocument document;
    std::map<std::string, std::uint64_t, std::less<>> carried;
    {
        std::lock_guard lock(mutex_);
        for (auto& job : state_.jobs)
            if (!job.sync_keys()) break; // the write itself reports what is wrong
        document.version = state_.version;
        document.jobs = state_.jobs;
        carried = state_.unsaved;
    }
    auto written = co_await deps_.store->replace(std::move(document));
    bool show = false;
    {
        std::lock_guard lock(mutex_);
        if (written) {
            for (const auto& [id, seq] : carried) {
                auto it = state_.unsaved.find(id);
                if (it != state_.unsaved.end() && it->second == seq) state_.unsaved.erase(it);
            }
            show = state_.save_failure.has_value();
            state_.save_failure.reset();
        } else {
            state_.save_failure = written.error().display();
            show = true;
        }
    }
    if (!written)
        quarn_log::warn(kLogTarget, "training jobs not saved",
                        {{"reason", Value(written.error().display())}});
    if (show) emit_jobs();
}

void Inner::save_detached() {
    assert(deps_.executor && "the pipeline needs an executor for detached saves");
    asio::co_spawn(
        deps_.executor,
        [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->save(); },
        asio::detached);
}

asio::awaitable<void> Inner::run_job(std::shared_ptr<Inner> inner, std::string id,
                                     CancelFlag cancel) {
    std::unique_ptr<TrainingRelease> gpu;
    TrainingResult<void> outcome;
    try {
        auto held = co_await inner->deps_.lock->begin_training();
        if (held) {
            gpu = std::move(*held);
            outcome = co_await inner->run_stages(id, cancel);
        } else {
            outcome = std::unexpected(held.error());
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(TrainingError::msg(error_text(e)));
    }
    if (!outcome) {
        const bool cancelled =
            outcome.error().is<TrainingError::Cancelled>() || cancel->is_cancelled();
        const std::string text = outcome.error().display();
        (void)inner->with_job(id,
                              [&](TrainingJobRecord& job) { apply_failure(job, cancelled, text); });
    }
    {
        auto locked = inner->state();
        locked.state.active.reset();
    }
    const std::int64_t now = inner->now();
    auto status = inner->with_job(id, [&](TrainingJobRecord& job) {
        job.view.updated_at = now;
        return job.view.status;
    });
    try {
        (void)co_await inner->deps_.sidecar->stop();
    } catch (const std::exception&) {
        // stopping is best effort; the supervisor reaps what is left
    }
    if (gpu) {
        try {
            co_await gpu->release();
        } catch (const std::exception&) {
        }
        gpu.reset();
    }
    inner->emit_jobs();
    co_await inner->save();
    if (status && *status == TrainingJobStatus::AwaitingUpload && inner->deps_.on_awaiting_upload)
        inner->deps_.on_awaiting_upload(id);
}

asio::awaitable<TrainingResult<void>> Inner::run_stages(const std::string& id,
                                                        const CancelFlag& cancel) {
    if (auto up = co_await deps_.sidecar->ensure_running(); !up)
        co_return std::unexpected(up.error());
    auto count = read_job(id, [](TrainingJobRecord& job) { return job.view.stages.size(); });
    auto gate = std::make_shared<ProgressGate>(); // one per run: the job's events are paced
    if (!count) co_return std::unexpected(count.error());

    for (std::size_t i = 0; i < *count; ++i) {
        using Look = std::optional<TrainingStageRecord>;
        auto look = read_job(id, [i](TrainingJobRecord& job) -> Look {
            if (i >= job.view.stages.size()) return std::nullopt;
            return job.view.stages[i];
        });
        if (!look) co_return std::unexpected(look.error());
        if (!*look) break; // the list changed under the run; what it counted is gone
        const TrainingStageName name = (*look)->name;
        const TrainingStageStatus status = (*look)->status;
        if (status == TrainingStageStatus::Done || status == TrainingStageStatus::Skipped) continue;
        if (name == TrainingStageName::Upload || name == TrainingStageName::Pulldown) break;
        if (cancel->is_cancelled()) co_return std::unexpected(TrainingError::cancelled());

        const std::int64_t started = now();
        auto working = with_job(id, [&](TrainingJobRecord& job) {
            auto& stage = job.view.stages[i];
            stage.status = TrainingStageStatus::Active;
            stage.started_at = started;
            stage.percent = Finite{};
            job.view.updated_at = started;
            return job;
        });
        if (!working) co_return std::unexpected(working.error());
        emit_jobs();
        save_detached();

        if (name == TrainingStageName::Register) {
            if (!deps_.registrar)
                co_return std::unexpected(TrainingError::msg(std::string(kNoRegistrar)));
            auto registered = co_await deps_.registrar->register_local(*working);
            if (!registered) co_return std::unexpected(registered.error());
        } else {
            auto result = co_await run_sidecar_stage(id, i, name, *working, cancel, gate);
            if (!result) co_return std::unexpected(result.error());
            auto fresh = read_job(id, [](TrainingJobRecord& job) { return job; });
            if (!fresh) co_return std::unexpected(fresh.error());
            switch (name) {
            case TrainingStageName::TrainTexture:
            case TrainingStageName::TrainGroove:
                stages::read_profile(*fresh, name, *result);
                break;
            case TrainingStageName::Export: {
                auto read = co_await stages::read_artifacts(*fresh, *result, *deps_.hasher);
                if (!read) co_return std::unexpected(read.error());
                break;
            }
            case TrainingStageName::Scan:
                stages::read_scan_result(*fresh, *result);
                // nothing to learn from: the scan stage fails, so a resume scans again once the
                // folder holds songs
                if (fresh->view.folder.track_count == 0)
                    co_return std::unexpected(TrainingError::msg(std::string(kNoUsableSongs)));
                break;
            default:
                break;
            }
            auto recorded = with_job(id, [&](TrainingJobRecord& job) {
                job.view.profiles = fresh->view.profiles;
                job.view.folder = fresh->view.folder;
                job.view.artifacts = fresh->view.artifacts;
            });
            if (!recorded) co_return std::unexpected(recorded.error());
        }

        const std::int64_t finished = now();
        auto ended = with_job(id, [&](TrainingJobRecord& job) {
            auto& stage = job.view.stages[i];
            stage.status = TrainingStageStatus::Done;
            stage.percent = Finite(100.0);
            stage.finished_at = finished;
            job.view.updated_at = finished;
        });
        if (!ended) co_return std::unexpected(ended.error());
        emit_jobs();
        co_await save();
    }
    auto closed = with_job(id, [](TrainingJobRecord& job) { close_passed(job); });
    if (!closed) co_return std::unexpected(closed.error());
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<Value>>
Inner::run_sidecar_stage(const std::string& id, std::size_t index, TrainingStageName stage,
                         const TrainingJobRecord& working, const CancelFlag& cancel,
                         std::shared_ptr<ProgressGate> gate) {
    const std::uint32_t threads = deps_.host->threads();
    auto params = stages::stage_params(working, stage, threads);
    auto client = deps_.sidecar->client();
    if (!client)
        co_return std::unexpected(TrainingError::msg("the training sidecar is not running"));

    const std::string wire(stages::wire_name(stage));
    sidecar_client::StageRunOptions options;
    options.poll_ms = deps_.poll_ms;
    options.cancel = cancel;
    options.on_progress = [inner = shared_from_this(), id, index, stage, gate](std::string text,
                                                                               double percent) {
        const Finite bounded = Finite::clamp(percent, 0.0, 100.0);
        (void)inner->read_job(id, [&](TrainingJobRecord& job) {
            if (index >= job.view.stages.size()) return;
            job.view.stages[index].percent = bounded;
            job.view.stages[index].detail = text;
        });
        if (!gate->pass(inner->deps_.progress_interval)) return;
        TrainingProgressEvent event;
        event.job_id = id;
        event.stage = stage;
        event.percent = bounded;
        event.detail = std::move(text);
        inner->deps_.host->emit_progress(std::move(event));
    };

    // The client ends a poll in flight when the cancel is raised, and gives a stage that keeps
    // running after its cancel up within a bound; the run then stops the sidecar.
    std::string stage_job = id + ":" + wire;
    co_return co_await client->run_stage(wire, std::move(stage_job), std::move(params),
                                         std::move(options));
}

// ---- TrainingPipeline -----------------------------------------------------------------------

TrainingPipeline::TrainingPipeline(TrainingPipelineDeps deps)
    : inner_(std::make_shared<Inner>(std::move(deps))) {}

std::vector<TrainingJobView> TrainingPipeline::list() const {
    return inner_->views();
}

std::optional<TrainingJobRecord> TrainingPipeline::get_record(std::string_view id) const {
    auto copy = inner_->read_job(id, [](TrainingJobRecord& job) { return job; });
    if (!copy) return std::nullopt;
    return std::move(*copy);
}

std::optional<std::string> TrainingPipeline::active_job_id() const {
    auto locked = inner_->state();
    if (!locked.state.active) return std::nullopt;
    return locked.state.active->id;
}

asio::awaitable<TrainingResult<TrainingJobView>> TrainingPipeline::start(TrainingJobRecord record) {
    CancelFlag cancel;
    const std::string id = record.view.id;
    TrainingJobView view = record.view;
    {
        auto locked = inner_->state();
        if (locked.state.active)
            co_return std::unexpected(TrainingError::msg(std::string(kAlreadyRunning)));
        if (record.view.categories.empty())
            co_return std::unexpected(TrainingError::msg(std::string(kChooseCategory)));
        locked.state.jobs.insert(locked.state.jobs.begin(), std::move(record));
        locked.state.mark_changed(id);
        cancel = inner_->claim(locked.state, id);
    }
    inner_->emit_jobs();
    co_await inner_->save();
    asio::co_spawn(inner_->deps().executor, Inner::run_job(inner_, id, cancel), asio::detached);
    co_return view;
}

asio::awaitable<TrainingResult<TrainingJobView>> TrainingPipeline::resume(std::string id) {
    CancelFlag cancel;
    TrainingJobView view;
    const std::int64_t now = inner_->now();
    {
        auto locked = inner_->state();
        if (locked.state.active)
            co_return std::unexpected(TrainingError::msg(std::string(kAlreadyRunning)));
        TrainingJobRecord* job = locked.state.find(id);
        if (!job) co_return std::unexpected(unknown_job(id));
        if (job->view.status != TrainingJobStatus::Interrupted &&
            job->view.status != TrainingJobStatus::Failed)
            co_return std::unexpected(TrainingError::msg(std::string(kOnlyInterruptedOrFailed)));
        reset_for_resume(*job, now);
        view = job->view;
        locked.state.mark_changed(id);
        cancel = inner_->claim(locked.state, id);
    }
    inner_->emit_jobs();
    co_await inner_->save();
    asio::co_spawn(inner_->deps().executor, Inner::run_job(inner_, id, cancel), asio::detached);
    co_return view;
}

TrainingResult<void> TrainingPipeline::cancel(std::string_view id) const {
    CancelFlag cancel;
    {
        auto locked = inner_->state();
        if (!locked.state.active || locked.state.active->id != id)
            return std::unexpected(TrainingError::msg(std::string(kNotRunning)));
        cancel = locked.state.active->cancel;
    }
    cancel->cancel(); // outside the state lock: it wakes the stage's waits
    return {};
}

asio::awaitable<TrainingResult<std::optional<TrainingJobRecord>>>
TrainingPipeline::remove(std::string id) {
    std::optional<TrainingJobRecord> removed;
    {
        auto locked = inner_->state();
        if (locked.state.active && locked.state.active->id == id)
            co_return std::unexpected(TrainingError::msg(std::string(kActiveNotDeletable)));
        if (const TrainingJobRecord* job = locked.state.find(id)) removed = *job;
        std::erase_if(locked.state.jobs,
                      [&](const TrainingJobRecord& job) { return job.view.id == id; });
        locked.state.unsaved.erase(id);
    }
    inner_->emit_jobs();
    co_await inner_->save();
    co_return removed;
}

} // namespace quarn_training::pipeline
