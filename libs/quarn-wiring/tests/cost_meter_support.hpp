#pragma once
// The cost meter channels over a real Core server: the settings file on disk, the Core host's
// track library whose takes carry generation records, and the settings texts the tests write.
#include "quarn_core/wiring/cost_meter.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_library/provenance.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cost_meter_test {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

inline Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

// The defaults as the renderer sees them, written out here rather than taken from the code.
inline const char* const kDefaults =
    R"({"watts":null,"ratePerKwh":0.15,"currency":"$","saasTable":[)"
    R"({"id":"hosted-plan","label":"Hosted generator, monthly plan",)"
    R"("pricePerTake":0.04,"source":"Typical published plan: about 10 USD for 250 songs",)"
    R"("asOf":"2026-11"},)"
    R"({"id":"hosted-credits","label":"Hosted generator, credit packs","pricePerTake":0.1,)"
    R"("source":"Typical published credit pack price per song","asOf":"2026-11"}],)"
    R"("saasId":"hosted-plan"})";

inline const char* const kMine =
    R"({"watts":500,"ratePerKwh":0.2,"currency":"EUR","saasTable":[)"
    R"({"id":"a","label":"Plan A","pricePerTake":0.05,"source":"list","asOf":"2024-01"},)"
    R"({"id":"b","label":"Plan B","pricePerTake":0.5,"source":"list","asOf":"2024-01"}],)"
    R"("saasId":"b"})";

// The file as the store writes it: two-space indentation, no final newline.
inline const char* const kMineFile = R"({
  "watts": 500,
  "ratePerKwh": 0.2,
  "currency": "EUR",
  "saasTable": [
    {
      "id": "a",
      "label": "Plan A",
      "pricePerTake": 0.05,
      "source": "list",
      "asOf": "2024-01"
    },
    {
      "id": "b",
      "label": "Plan B",
      "pricePerTake": 0.5,
      "source": "list",
      "asOf": "2024-01"
    }
  ],
  "saasId": "b"
})";

class CostChannels : public quarn_core::host::testing::HostFixture {
protected:
    CostChannels()
        : facts(quarn_jobs_test::facts_over(std::make_shared<quarn_jobs_test::FixedHost>(8))) {
        fs::create_directories(data());
    }

    fs::path file() const { return data() / "cost-meter.json"; }

    deps::SliceDeps bundle() {
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    // The three channels; "cost:summary" over the Core host's track library.
    void wire_with_library() {
        runtime = make_runtime();
        auto d = bundle().with_engines(*runtime);
        ASSERT_TRUE(d.track_library);
        library = d.track_library->library;
        ASSERT_TRUE(cost_meter::register_from(core.registry(), d));
    }

    // A generated take whose record says it ran from `started` to `finished` (milliseconds).
    std::string take(const std::string& prompt, std::optional<std::pair<double, double>> run,
                     std::vector<double> phases = {}) {
        const auto frames = std::size_t{4800};
        std::vector<double> samples(frames * 2, 0.1);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts_of = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts_of);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = prompt;
        request.requested_duration_sec = 0.1;
        auto saved = rt.sync([&] {
            return library->add_generated_track(
                request, std::vector<std::byte>(wav.begin(), wav.end()), *facts_of, {});
        });
        EXPECT_TRUE(saved) << saved.error().display();
        if (!saved) return {};
        if (run) {
            quarn_library::provenance::GenerationEvidenceInput e;
            e.job_id = "job-" + prompt;
            e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
            e.request = json(R"({"prompt":"p","durationSec":30,"preset":"default"})");
            e.resolved_synth_text = R"({"seed":42})";
            e.started_at = run->first;
            e.finished_at = run->second;
            for (std::size_t i = 0; i < phases.size(); ++i) {
                quarn_library::provenance::GenerationPhaseTiming phase;
                phase.phase = i == 0
                                  ? quarn_contract::generation_record::GenerationPhaseName::Lm
                                  : quarn_contract::generation_record::GenerationPhaseName::Synth;
                phase.started_at = *quarn_json::Finite::make(run->first);
                phase.finished_at = *quarn_json::Finite::make(run->first + phases[i]);
                phase.duration_ms = *quarn_json::Finite::make(phases[i]);
                e.phases.push_back(phase);
            }
            auto stored =
                rt.sync([&] { return library->save_track_generation(saved->id, std::move(e)); });
            EXPECT_TRUE(stored) << stored.error().display();
        }
        return saved->id;
    }

    // Every file under the tracks folder, with its bytes.
    std::map<fs::path, std::string> track_files() const {
        std::map<fs::path, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(library->tracks_root()))
            if (entry.is_regular_file()) out[entry.path()] = quarn_test::read_file(entry.path());
        return out;
    }

    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_library::service::Library> library;
};

// 2024-03 in UTC: [1709251200000, 1711929600000).
inline constexpr double kMarch = 1709251200000;
inline constexpr double kApril = 1711929600000;

} // namespace cost_meter_test
