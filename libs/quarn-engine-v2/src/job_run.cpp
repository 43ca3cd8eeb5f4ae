// One engine job's run, phase by phase: prepare it, stage and submit it, poll the engine until it
// is done, check and read its outputs, and store the take with its preview and evidence.
#include "jobs_internal.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_engine_api/v2_jobs/outputs.hpp"
#include "quarn_engine_v2/evidence.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace quarn_engine_v2::jobs {

namespace asio = boost::asio;
using quarn_contract::engine::JobResult;
using quarn_engine_api::v2_jobs::EngineJobStatusV2;
using quarn_json::Object;
using quarn_json::Value;
using quarn_sidecar::transport::TransportError;
using quarn_sidecar::transport::TransportRequest;

namespace {

using Fail = std::unexpected<EngineV2Error>;
using EngineJobStateV2 = quarn_engine_api::v2_jobs::EngineJobStateV2;
using OutputFiles = std::map<EngineOutputRoleV2, std::string>;

std::vector<std::byte> to_bytes(std::string text) {
    std::vector<std::byte> out(text.size());
    if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
    return out;
}

std::chrono::milliseconds until(std::uint64_t deadline, std::uint64_t now) {
    return std::chrono::milliseconds(deadline > now ? deadline - now : 1);
}

// A checked output, open beneath the staging folder.
struct OpenOutput {
    quarn_storage::UniqueFd fd;
    std::uint64_t size = 0;
};

// 1-3: prepare, note the engine, honour an early stop.
asio::awaitable<std::expected<V2JobContext, EngineV2Error>>
prepare_job(Inner& self, LiveJob& live, const GenerateRequest& request,
            const std::optional<derive::DeriveJob>& derive) {
    HostResult<V2JobContext> prepared = std::unexpected(HostError{});
    if (derive) {
        auto op = self.deps->prepare_derive(*derive);
        prepared = co_await std::move(op);
    } else {
        auto op = self.deps->prepare(request);
        prepared = co_await std::move(op);
    }
    if (!prepared) co_return Fail(EngineV2Error("engine_error", prepared.error().text));
    V2JobContext context = std::move(*prepared);
    {
        std::lock_guard lock(live.mutex);
        live.plugin_id = context.identity.plugin_id;
    }
    if (auto stop = check_stopped(live, "engine job")) co_return Fail(std::move(*stop));
    co_return context;
}

// 4-7: the staging folder, the submission and, for a derived take, its source.
asio::awaitable<std::expected<Object, EngineV2Error>>
submission(Inner& self, const std::string& job_id, const V2JobContext& context,
           const fs::path& staging, const std::optional<derive::DeriveJob>& derive) {
    auto make = [staging] {
        std::error_code ec;
        fs::create_directories(staging, ec);
        return ec;
    };
    if (auto ec = co_await quarn_async::run_blocking(make); ec) co_return Fail(io_error(ec));
    self.set(job_id, JobStatus::Queued, std::nullopt, std::nullopt);
    Object document;
    document["recipe"] = quarn_json::to_value(context.recipe);
    document["staging"] = quarn_storage::utf8::lossy(staging.native());
    if (derive) {
        const fs::path target = staging / "inputs" / "source.wav";
        auto copy = [source = derive->source_audio, target] {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (!ec) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            return ec;
        };
        if (auto ec = co_await quarn_async::run_blocking(copy); ec)
            co_return Fail(EngineV2Error("source_unreadable", ec.message()));
        Object input;
        input["role"] = "source";
        input["path"] = quarn_storage::utf8::lossy(target.native());
        document["inputs"] = quarn_json::Array{Value(std::move(input))};
    }
    co_return document;
}

// 8-11: submit, keep the engine's id, cancel at once when a stop came meanwhile.
asio::awaitable<std::expected<std::string, EngineV2Error>> submit(Inner& self, LiveJob& live,
                                                                  const std::string& job_id,
                                                                  const std::string& plugin_id,
                                                                  Object document) {
    auto submit = self.post(plugin_id, "/v2/jobs", Value(std::move(document)),
                            std::chrono::milliseconds(self.options.job_timeout_ms));
    auto answer = co_await std::move(submit);
    if (!answer) co_return Fail(std::move(answer.error()));
    if (answer->is_null())
        co_return Fail(
            EngineV2Error("engine_error", "Cannot read properties of null (reading 'jobId')"));
    const Value* id = answer->is_object() ? answer->get_object().if_contains("jobId") : nullptr;
    if (!id || !id->is_string() || id->get_string().empty())
        co_return Fail(EngineV2Error("bad_response", "engine did not return a job id"));
    const std::string engine_job_id(id->get_string());
    bool stop_noted = false;
    {
        std::lock_guard lock(live.mutex);
        live.engine_job_id = engine_job_id;
        stop_noted = live.stopped || live.failure.has_value();
    }
    if (stop_noted) {
        auto cancel = self.post_cancel(plugin_id, engine_job_id);
        auto cancelled = co_await std::move(cancel);
        if (!cancelled) co_return Fail(std::move(cancelled.error()));
    }
    self.set(job_id, JobStatus::Synth, 0.0, std::nullopt);
    co_return engine_job_id;
}

// 13: poll until the engine is done; the phases it went through go to `windows`.
asio::awaitable<std::expected<EngineJobStateV2, EngineV2Error>>
poll_until_done(Inner& self, LiveJob& live, const std::string& job_id, const std::string& plugin_id,
                const std::string& engine_job_id, const V2JobContext& context,
                std::vector<V2PhaseWindow>& windows) {
    const auto& options = self.options;
    // The job's time limit runs on the monotonic clock: a step of the wall clock (the system's
    // time being set, or corrected under a loaded virtual machine) must neither end a job early
    // nor keep a hung one alive. `now_ms` stays the clock of the phase times it records.
    const auto steady_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    const std::uint64_t deadline = steady_ms() + options.job_timeout_ms;
    const std::string path = poll_path(engine_job_id);
    auto transport = self.deps->sidecar_transport();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (auto stop = check_stopped(live, "engine job")) co_return Fail(std::move(*stop));
        const auto now = steady_ms();
        if (now > deadline) co_return Fail(EngineV2Error("timeout", "engine job timed out"));
        auto get = transport->request(plugin_id, TransportRequest::get(path)
                                                     .with_timeout(until(deadline, now))
                                                     .with_max_bytes(kMaxAnswerBytes));
        auto polled = co_await std::move(get);
        if (!polled) {
            if (polled.error().is<TransportError::Timeout>() && steady_ms() >= deadline)
                co_return Fail(EngineV2Error("timeout", "engine job timed out"));
            co_return Fail(EngineV2Error("engine_error", polled.error().display()));
        }
        if (!polled->ok())
            co_return Fail(EngineV2Error("poll_failed", path + " answered HTTP " +
                                                            std::to_string(polled->status)));
        auto value = quarn_json::parse(polled->body);
        if (!value) co_return Fail(EngineV2Error("engine_error", value.error().display()));
        auto state = quarn_engine_api::v2_jobs::outputs::parse_engine_job_state_v2(
            *value, &context.descriptor);
        if (!state)
            co_return Fail(EngineV2Error("bad_job_state", state.error().empty()
                                                              ? std::string("invalid state")
                                                              : state.error().front()));
        const auto seen = options.now_ms();
        const std::size_t before = windows.size();
        if (state->phase && !state->phase->empty() &&
            (windows.empty() || windows.back().phase != *state->phase)) {
            if (!windows.empty()) windows.back().ended_ms = seen;
            windows.push_back({*state->phase, seen, seen});
        }
        switch (state->status) {
        case EngineJobStatusV2::Queued:
        case EngineJobStatusV2::Running: {
            self.set(job_id,
                     state->status == EngineJobStatusV2::Queued ? JobStatus::Queued
                                                                : JobStatus::Synth,
                     state->progress, std::nullopt);
            pause.expires_after(std::chrono::milliseconds(options.poll_interval_ms));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        case EngineJobStatusV2::Error:
            if (state->error)
                co_return Fail(EngineV2Error(state->error->code, state->error->message));
            co_return Fail(EngineV2Error("engine_error", ""));
        case EngineJobStatusV2::Cancelled:
            co_return Fail(EngineV2Error("job_cancelled", "engine reported the job cancelled"));
        case EngineJobStatusV2::Done:
            if (before > 0) windows[before - 1].ended_ms = seen;
            co_return std::move(*state);
        }
    }
}

// The checked outputs, opened beneath the staging folder without following any link, and the
// mix and the preview read whole. Blocking.
std::expected<OutputFiles, EngineV2Error>
read_output_files(const fs::path& staging,
                  const std::vector<quarn_engine_api::v2_jobs::EngineJobOutputV2>& list) {
    namespace outs = quarn_engine_api::v2_jobs::outputs;
    auto root = quarn_storage::confine::open_root(staging);
    if (!root) return std::unexpected(EngineV2Error("engine_error", root.error().display()));
    std::map<EngineOutputRoleV2, OpenOutput> opened;
    for (const auto& out : list) {
        auto file = outs::open_output(root->get(), out.path, kMaxOutputBytes);
        if (!file) {
            using Kind = outs::OutputOpenError::Kind;
            const auto& e = file.error();
            const char* code = e.kind == Kind::Escaped || e.kind == Kind::NotOrdinary
                                   ? "output_escaped"
                               : e.kind == Kind::TooLarge ? "output_too_large"
                                                          : "engine_error";
            return std::unexpected(EngineV2Error(code, e.display()));
        }
        opened.insert_or_assign(out.role, OpenOutput{std::move(file->fd), file->size});
    }
    std::map<EngineOutputRoleV2, std::string> bytes;
    for (auto role : {EngineOutputRoleV2::Mix, EngineOutputRoleV2::Preview}) {
        auto it = opened.find(role);
        if (it == opened.end()) continue;
        auto read = quarn_storage::read_whole_fd(it->second.fd.get(), kMaxOutputBytes + 1);
        if (!read) return std::unexpected(io_error(read.error()));
        if (read->size() > kMaxOutputBytes)
            return std::unexpected(
                EngineV2Error("output_too_large", "engine output exceeds the size cap"));
        bytes.emplace(role, std::move(*read));
    }
    return bytes;
}

// 15: every reported file is checked before anything reaches the library.
asio::awaitable<std::expected<OutputFiles, EngineV2Error>>
read_outputs(const V2JobContext& context, const EngineJobStateV2& done, const fs::path& staging) {
    auto declared = derive::declared_operation(context.descriptor, context.recipe);
    if (!declared) co_return Fail(std::move(declared.error()));
    auto outputs = quarn_engine_api::v2_jobs::outputs::parse_engine_job_outputs_v2(
        done.outputs ? *done.outputs : Value(nullptr), **declared);
    if (!outputs)
        co_return Fail(EngineV2Error("bad_outputs", outputs.error().empty()
                                                        ? std::string("invalid outputs")
                                                        : outputs.error().front()));
    const bool has_mix = std::any_of(outputs->begin(), outputs->end(), [](const auto& o) {
        return o.role == EngineOutputRoleV2::Mix;
    });
    if (!has_mix) co_return Fail(EngineV2Error("no_mix", "engine returned no mix output"));
    auto read_all = [staging, list = *outputs] { return read_output_files(staging, list); };
    co_return co_await quarn_async::run_blocking(std::move(read_all));
}

struct TakeAudio {
    std::vector<std::byte> mix;
    WavFacts mix_wav;
    std::optional<std::vector<std::byte>> preview;
};

// 16: the mix and the preview are both readable WAV before the first library write.
std::expected<TakeAudio, EngineV2Error> check_audio(Inner& self, OutputFiles files) {
    auto mix = to_bytes(std::move(files.at(EngineOutputRoleV2::Mix)));
    auto mix_wav = self.deps->parse_wav(mix);
    if (!mix_wav) return Fail(EngineV2Error("engine_error", mix_wav.error()));
    std::optional<std::vector<std::byte>> preview;
    if (auto it = files.find(EngineOutputRoleV2::Preview); it != files.end()) {
        preview = to_bytes(std::move(it->second));
        auto checked = self.deps->parse_wav(*preview);
        if (!checked) return Fail(EngineV2Error("engine_error", checked.error()));
    }
    return TakeAudio{std::move(mix), std::move(*mix_wav), std::move(preview)};
}

// 17-19: the take, its preview and its evidence; a failure after the take was stored removes it
// again, so no track is left without its provenance. The stored track's id.
asio::awaitable<std::expected<std::string, EngineV2Error>>
store_take(Inner& self, const std::string& job_id, const GenerateRequest& request,
           const V2JobContext& context, const std::optional<derive::DeriveJob>& derive,
           TakeAudio audio, const std::vector<V2PhaseWindow>& windows) {
    const auto sink = self.deps->takes();
    quarn_engine_api::take_sink::Take take{job_id,
                                           request,
                                           std::move(audio.mix),
                                           audio.mix_wav,
                                           {context.identity.plugin_id, context.identity.version},
                                           derive ? std::optional<Value>(derive->result)
                                                  : std::nullopt};
    auto adding = sink->add_take(std::move(take));
    auto stored = co_await std::move(adding);
    if (!stored) co_return Fail(EngineV2Error("engine_error", stored.error()));
    const std::string track_id = *stored;
    std::optional<std::string> preview_name;
    std::optional<EngineV2Error> later;
    if (audio.preview) {
        auto op = sink->save_preview(track_id, std::move(*audio.preview));
        auto saved = co_await std::move(op);
        if (!saved)
            later = EngineV2Error("engine_error", saved.error());
        else
            preview_name = "preview.wav";
    }
    if (!later) {
        auto op = sink->save_evidence(
            track_id,
            evidence::build_evidence(job_id, context, windows, preview_name, self.options.now_ms));
        auto saved = co_await std::move(op);
        if (!saved) later = EngineV2Error("engine_error", saved.error());
    }
    if (later) {
        auto op = sink->discard(track_id);
        co_await std::move(op);
        co_return Fail(std::move(*later));
    }
    co_return track_id;
}

} // namespace

asio::awaitable<std::expected<void, EngineV2Error>>
Inner::run(std::string job_id, std::shared_ptr<LiveJob> live, GenerateRequest request,
           fs::path staging, std::optional<derive::DeriveJob> derive) {
    auto prepared = co_await prepare_job(*this, *live, request, derive);
    if (!prepared) co_return Fail(std::move(prepared.error()));
    const V2JobContext& context = *prepared;
    const std::string plugin_id = context.identity.plugin_id;
    auto document = co_await submission(*this, job_id, context, staging, derive);
    if (!document) co_return Fail(std::move(document.error()));
    auto engine_job_id = co_await submit(*this, *live, job_id, plugin_id, std::move(*document));
    if (!engine_job_id) co_return Fail(std::move(engine_job_id.error()));
    std::vector<V2PhaseWindow> windows;
    auto done =
        co_await poll_until_done(*this, *live, job_id, plugin_id, *engine_job_id, context, windows);
    if (!done) co_return Fail(std::move(done.error()));
    set(job_id, JobStatus::Finishing, std::nullopt, std::nullopt);
    auto files = co_await read_outputs(context, *done, staging);
    if (!files) co_return Fail(std::move(files.error()));
    auto audio = check_audio(*this, std::move(*files));
    if (!audio) co_return Fail(std::move(audio.error()));
    auto track_id =
        co_await store_take(*this, job_id, request, context, derive, std::move(*audio), windows);
    if (!track_id) co_return Fail(std::move(track_id.error()));
    set(job_id, JobStatus::Done, 1.0, JobResult{*track_id, "wav", std::nullopt, {}});
    co_return std::expected<void, EngineV2Error>();
}

} // namespace quarn_engine_v2::jobs
