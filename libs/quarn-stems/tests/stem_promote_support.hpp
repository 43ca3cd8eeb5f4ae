#pragma once
// The promotion tests' staging: a track folder in a temporary folder, a scripted measurer (its
// production form lives with the Core host and has its own tests), and the arguments of a
// promotion of one job's files.
#include "quarn_stems/promote.hpp"

#include "quarn_stems/host.hpp"

#include "quarn_test/run.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stem_promote_test {

using namespace quarn_stems;
using namespace quarn_stems::promote;
using quarn_contract::sdk_types::StemRole;
using quarn_test::run_awaitable;
namespace fs = std::filesystem;

inline constexpr std::string_view kJob = "0123456789abcdef0123456789abcdef";

// Answers a measurement per role as scripted (the facts of a 10 s stereo 48 kHz stem by
// default), and remembers what it was asked.
class ScriptedMeasurer final : public measure::StemMeasurer {
public:
    std::map<StemRole, measure::StemMeasurement> script;
    std::optional<StemError> failure;
    std::vector<measure::StemFileToMeasure> asked;
    std::function<void()> while_measuring; // run before the answer, as the files are measured

    static measure::StemMeasurement facts(StemRole role) {
        measure::StemMeasurement m;
        m.role = role;
        m.sample_rate_hz = 48000;
        m.channels = 2;
        m.frames = 480000;
        m.duration_sec = 10.0;
        m.peak_db = -3.2;
        m.rms_db = -18.5;
        m.peaks_min = {-0.5, -0.25};
        m.peaks_max = {0.5, 0.125};
        return m;
    }

    boost::asio::awaitable<error::StemResult<std::vector<measure::StemMeasurement>>>
    measure(std::vector<measure::StemFileToMeasure> files) override {
        asked = files;
        if (while_measuring) while_measuring();
        if (failure) co_return std::unexpected(*failure);
        std::vector<measure::StemMeasurement> out;
        for (const auto& f : files) {
            auto it = script.find(f.role);
            if (it == script.end())
                out.push_back(facts(f.role));
            else if (it->second.role == f.role)
                out.push_back(it->second);
        }
        co_return out;
    }
};

struct Fixture {
    quarn_test::TempDir dir;
    fs::path track = dir / "track-1";
    std::shared_ptr<ScriptedMeasurer> measurer = std::make_shared<ScriptedMeasurer>();

    Fixture() { fs::create_directories(track); }

    fs::path staging() {
        auto made = run_awaitable(create_staging(track, std::string(kJob)));
        EXPECT_TRUE(made) << made.error().display();
        return *made;
    }

    static StemOutputV2 output(StemRole role, std::string file) {
        StemOutputV2 o;
        o.role = role;
        o.path = std::move(file);
        return o;
    }

    PromoteArgs args(std::vector<StemOutputV2> outputs) {
        PromoteArgs a;
        a.track_folder = track;
        a.track_id = "t1";
        a.job_id = std::string(kJob);
        a.source_sha256 = std::string(64, 'a');
        a.outputs = std::move(outputs);
        a.metrics.compute_ms = 1234.5;
        a.metrics.residual_db = -42;
        a.provider = {"sep.demucs", "Demucs", "1.2.0", "htdemucs"};
        a.backend = "cpu";
        a.measurer = measurer;
        a.track_duration_sec = 10.0;
        a.track_sample_rate_hz = 48000;
        a.created_at = 1700000000123;
        return a;
    }

    error::StemResult<StemSetRecordV1> promote(PromoteArgs a) {
        return run_awaitable(promote_stem_set(std::move(a)));
    }
};

} // namespace stem_promote_test
