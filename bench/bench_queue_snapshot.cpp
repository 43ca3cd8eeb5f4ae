// The queue snapshot of a full queue (32 waiting takes, 64 finished ones): building it, printing
// it as the event's payload text, which the event bus does once per snapshot, and publishing it
// as the queue host does after every change, to one subscriber that takes every event.
#include "quarn_core/events.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_queue/snapshot.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace gq = quarn_contract::generation_queue;
using quarn_contract::engine::JobState;

gq::QueueDocument full_queue() {
    gq::QueueDocument doc;
    for (int i = 0; i < 96; ++i) {
        gq::QueueEntry e;
        e.id = "0b7e5c2a-1111-4222-8333-" + std::to_string(100000000000 + i);
        quarn_json::Object request;
        request["prompt"] = "warm analogue synth pads over a slow hip-hop beat, vinyl crackle";
        request["lyrics"] = "[verse]\nCity lights are fading slow\n[chorus]\nHold on";
        request["durationSec"] = 120;
        request["seed"] = 1234567 + i;
        request["preset"] = "turbo-validated";
        quarn_json::Object config;
        config["steps"] = 8;
        config["guidance"] = 7.5;
        config["bpm"] = 92;
        config["keyscale"] = "A minor";
        request["config"] = std::move(config);
        e.request = quarn_json::Value(std::move(request));
        e.created_at = 1'700'000'000'000 + i;
        e.updated_at = e.created_at + 1000;
        e.target = gq::QueueTarget{"vx.quarn.engine.acestep", "1.2.0", 1, std::nullopt};
        if (i < 64) {
            e.status = gq::QueueEntryStatus::Done;
            e.started_at = e.created_at + 10;
            e.finished_at = e.created_at + 60'000;
            e.job_id = "job-" + std::to_string(i);
            JobState job;
            job.status = quarn_contract::engine::JobStatus::Done;
            job.progress = JobState::progress_from(1);
            job.result = quarn_contract::engine::JobResult{
                "track-" + std::to_string(i), "wav", std::nullopt, {}};
            e.job = std::move(job);
        } else {
            e.status = gq::QueueEntryStatus::Pending;
        }
        doc.entries.push_back(std::move(e));
    }
    return doc;
}

void SnapshotBuild(benchmark::State& state) {
    const auto doc = full_queue();
    const std::optional<std::string> running;
    const quarn_queue::snapshot::JobLookup lookup = [](std::string_view) {
        return std::optional<JobState>{};
    };
    for (auto _ : state) {
        auto snap = quarn_queue::snapshot::create_queue_snapshot(doc, running, lookup);
        benchmark::DoNotOptimize(snap);
    }
}
BENCHMARK(SnapshotBuild);

void SnapshotText(benchmark::State& state) {
    const auto doc = full_queue();
    const quarn_queue::snapshot::JobLookup lookup = [](std::string_view) {
        return std::optional<JobState>{};
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto snap = quarn_queue::snapshot::create_queue_snapshot(doc, std::nullopt, lookup);
        auto text = quarn_json::to_text(snap);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SnapshotText);

void SnapshotPublish(benchmark::State& state) {
    const auto doc = full_queue();
    const quarn_queue::snapshot::JobLookup lookup = [](std::string_view) {
        return std::optional<JobState>{};
    };
    quarn_core::events::EventBus bus;
    auto subscriber = bus.subscribe();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto snap = quarn_queue::snapshot::create_queue_snapshot(doc, std::nullopt, lookup);
        bus.publish("queue:snapshot", quarn_json::to_value(snap));
        auto got = subscriber.try_receive();
        if (!got) state.SkipWithError("the subscriber missed the snapshot");
        auto* event = got ? std::get_if<quarn_core::events::EventPtr>(&*got) : nullptr;
        if (event) bytes = (*event)->text().size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SnapshotPublish);

} // namespace
