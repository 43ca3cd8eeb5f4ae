// The savings card: "cost:summary" of a month over a library whose every take carries its
// generation record, beside "library:list" of the same library in the same rounds, both called
// through the Core's channel registry as the renderer calls them, at 1,000, 10,000 and 100,000
// tracks. Goals: at 10,000 tracks at most 1.2 times the list; and the card grows with the tracks
// as the list does: its median at 100,000 over its median at 10,000, divided by the same ratio of
// the list, is at most 1.2.
#include "quarn_core/wiring/cost_meter.hpp"
#include "quarn_core/wiring/library.hpp"

#include "core_library.hpp"
#include "library_fixture.hpp"
#include "rounds.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_library/service.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quarn_library;
using library_fixture::run;
using quarn_json::Value;

// 2024-12 in UTC. The takes finish one every 25 s from its start in document order, so that all
// of 100,000 fall in the month (the fixture makes its tracks one a minute from 2024-12-12 on).
constexpr std::string_view kMonth = R"([{"month":"2024-12","utcOffsetMinutes":0}])";
constexpr double kDecember = 1733011200000;
constexpr double kFinishEvery = 25000;

// The record of a finished take as the library writes it, made for the first track and copied
// to every other with its own track id and audio facts.
json::Json template_record(const fs::path& root, const store::TrackRecord& track) {
    auto storage = run(paths::track_storage(root, track.id, track.file_path));
    if (!storage) std::abort();
    provenance::GenerationEvidenceInput e;
    e.job_id = "9b2f6c1e-6d1a-4a53-9a5e-0c6f1f3b2d41";
    e.engine = {"vx.quarn.engine.acestep", std::string("1.4.2")};
    e.request =
        json::parse(
            R"({"prompt":"dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked",)"
            R"("lyrics":")" +
            std::string(400, 'l') +
            R"(","durationSec":120,"preset":"default","seed":1234,"bpm":96,)"
            R"("keyscale":"A minor","steps":60,"guidance":7.5})")
            .value();
    e.effective_request = e.request;
    e.resolved_synth_text = R"({"seed":1234,"steps":60,"guidance":7.5,"bpm":96})";
    const double start = track.created_at.value() - 95000;
    e.started_at = start;
    e.finished_at = track.created_at.value();
    using quarn_contract::generation_record::GenerationPhaseName;
    using quarn_contract::generation_record::GenerationTraceEventName;
    const std::pair<GenerationPhaseName, double> phases[] = {{GenerationPhaseName::Lm, 30000},
                                                             {GenerationPhaseName::Synth, 60000}};
    double at = start;
    for (const auto& [name, ms] : phases) {
        provenance::GenerationPhaseTiming p;
        p.phase = name;
        p.started_at = *quarn_json::Finite::make(at);
        p.finished_at = *quarn_json::Finite::make(at + ms);
        p.duration_ms = *quarn_json::Finite::make(ms);
        e.phases.push_back(p);
        for (auto event :
             {GenerationTraceEventName::PhaseStarted, GenerationTraceEventName::PhaseFinished}) {
            provenance::GenerationTraceEvent t;
            t.at = *quarn_json::Finite::make(at);
            t.event = event;
            t.phase = name;
            e.trace.push_back(t);
        }
        at += ms;
    }
    auto written = run(provenance::write_generation_record(*storage, track, e));
    if (!written) std::abort();
    auto value = run(provenance::read_generation_json(*storage, track));
    if (!value) std::abort();
    return std::move(*value);
}

// A library of `tracks` tracks (library_fixture's, the trashed ones included) with a record in
// every track folder, written unsynced: only the reading is measured.
struct Card {
    library_fixture::Library lib;
    std::shared_ptr<quarn_core::registry::Registry> registry =
        quarn_core::registry::Registry::create();
    boost::asio::io_context installs; // the bundle's install queue; never run here

    explicit Card(std::size_t tracks) : lib(tracks, tracks / 10) {
        lib.open();
        auto s = run(lib.library->store());
        auto records = run(s->list());
        if (!records || records->size() != tracks) std::abort();
        json::Json base = template_record(lib.root, records->front());
        double finished = kDecember;
        for (const auto& t : *records) {
            auto& o = base.get_object();
            finished += kFinishEvery;
            o["finishedAt"] = quarn_json::json_number(finished);
            o["startedAt"] = quarn_json::json_number(finished - 95000);
            o["result"].get_object()["trackId"] = boost::json::string(t.id);
            auto& output = o["output"].get_object();
            output["audio"] = *t.audio;
            output["sizeBytes"] = *json::get(*t.audio, "containerBytes");
            std::ofstream(lib.root / t.id / provenance::kRecordFile) << json::stringify(base, 1u);
        }
        fs::path data = lib.root.parent_path();
        // A set power draw: the summary never probes the machine.
        std::ofstream(data / quarn_storage::cost_meter::kFileName)
            << R"({"watts":350,"ratePerKwh":0.2,"currency":"EUR","saasTable":[)"
               R"({"id":"a","label":"Plan A","pricePerTake":0.05,"source":"list","asOf":"2024-01"}],)"
               R"("saasId":"a"})";
        const auto deps = core_library::library_deps(lib, installs);
        if (!quarn_core::wiring::library::register_from(*registry, deps)) std::abort();
        if (!quarn_core::wiring::cost_meter::register_from(*registry, deps)) std::abort();
        // Every take finished in the month and counts.
        const auto summary = call("cost:summary", kMonth);
        if (!summary || summary->as_object().at("takes").as_array().size() != tracks) {
            std::fprintf(stderr, "cost:summary did not count every take\n");
            std::abort();
        }
    }

    std::optional<Value> call(const std::string& channel, std::string_view args) {
        quarn_core::registry::CallContext ctx;
        ctx.channel = channel;
        auto parsed = json::parse(args);
        if (!parsed) return std::nullopt;
        quarn_core::registry::Args values(parsed->as_array());
        auto outcome = run(registry->dispatch(std::move(ctx), std::move(values)));
        auto* value = std::get_if<Value>(&outcome);
        if (!value) return std::nullopt;
        return std::move(*value);
    }
};

// The medians of the card and of the list at `tracks` tracks; none when a run failed.
std::optional<std::pair<double, double>> compare(std::size_t tracks, std::optional<double> goal) {
    Card card(tracks);
    auto summary = [&card, tracks](std::optional<double>&) {
        auto v = card.call("cost:summary", kMonth);
        return v && v->as_object().at("takes").as_array().size() == tracks;
    };
    auto list = [&card, tracks](std::optional<double>&) {
        auto v = card.call("library:list", "[]");
        return v && v->as_array().size() == tracks;
    };
    return rounds::first_two(
        rounds::compare("cost:summary at " + std::to_string(tracks) + " tracks",
                        {{"cost:summary", summary}, {"library:list", list}}, goal,
                        "the savings card of a month beside the list of the same library"));
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!compare(1000, std::nullopt)) return 1;
    const auto ten = compare(10000, 1.2);
    const auto hundred = compare(100000, std::nullopt);
    if (!ten || !hundred) return 1;
    const double card_growth = hundred->first / ten->first;
    const double list_growth = hundred->second / ten->second;
    char beside[160];
    std::snprintf(beside, sizeof beside,
                  "the card %.2f times from 10,000 to 100,000, the list %.2f", card_growth,
                  list_growth);
    goal::line("cost:summary growth / library:list growth", card_growth / list_growth,
               goal::Bound::AtMost, 1.2, beside, "the card grows with the tracks as the list does");
    return 0;
}
