#pragma once
// What the second-generation engine tests share: the signed descriptor's text, a plain take, and
// the fixture that installs the fake sidecar as a pack in a real plug-in store and runs it as a
// real child process beside the track library.
#include "quarn_host_test/support.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_core/host/derive.hpp"
#include "quarn_core/host/take_sink.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_engine_v2/cover.hpp"
#include "quarn_engine_v2/descriptor.hpp"
#include "quarn_engine_v2/extend.hpp"
#include "quarn_engine_v2/repaint.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quarn_core::host::testing::engine_v2_test {

namespace jobs = quarn_engine_v2::jobs;
namespace driver = quarn_engine_v2::driver;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;

inline std::string descriptor_file_text() {
    return quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value();
}

inline GenerateRequest take(std::string prompt, double seconds, std::uint32_t seed) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.duration_sec = quarn_json::Finite::make(seconds).value();
    r.seed = seed;
    r.preset = "studio";
    quarn_contract::engine::GenerateConfig config;
    config.bpm = 100;
    config.keyscale = "A minor"; // not declared by the engine: dropped by resolution
    r.config = config;
    return r;
}

class EngineV2 : public HostFixture {
protected:
    // A pack whose sidecar is the fake engine, with the fake engine's descriptor file.
    void install(const std::string& id, std::vector<std::string> extra = {},
                 std::optional<double> idle_minutes = std::nullopt) {
        std::vector<std::string> args{"--engine-v2", "engine.json", "--record",
                                      (dir / (id + ".requests")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        install_pack(plugins(), PackSpec(id).kind_("engine").protocol_(2).args_(args));
        const auto version = plugins() / id / "1.0.0";
        std::ofstream(version / "engine.json") << descriptor_file_text();
        if (idle_minutes) {
            auto text = quarn_storage::read_whole_file(version / "manifest.json").value();
            const std::string from = R"("bin":"bin/fake")";
            text.replace(text.find(from), from.size(),
                         from + R"(,"idleUnloadMinutes":)" + std::to_string(*idle_minutes));
            std::ofstream(version / "manifest.json", std::ios::trunc) << text;
        }
    }

    jobs::V2ClientOptions fast(std::uint64_t timeout_ms = 20000) {
        auto o = jobs::V2ClientOptions::standard();
        o.poll_interval_ms = 20;
        o.job_timeout_ms = timeout_ms;
        return o;
    }

    std::shared_ptr<CoreHost> host_with_v2() {
        auto o = options();
        o.services.engine_v2 = v2::engine_v2_factory(fast());
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_TRUE(made);
        hosts.push_back(*made);
        return *made;
    }

    std::shared_ptr<driver::EngineV2Provider>
    provider(const std::shared_ptr<CoreHost>& host, const std::string& id,
             std::optional<jobs::V2ClientOptions> options = std::nullopt,
             std::shared_ptr<quarn_engine_api::take_sink::TakeSink> sink = nullptr) {
        if (!sink) sink = std::make_shared<HostTakeSink>(host);
        return std::make_shared<driver::EngineV2Provider>(
            id, std::make_shared<v2::CoreV2Host>(host), sink, rt.executor(),
            options.value_or(fast()));
    }

    std::optional<JobState> settle(const quarn_engine_api::provider::EngineProvider& p,
                                   const std::string& job) {
        auto state = rt.sync([&] { return p.settled(job); });
        EXPECT_TRUE(state);
        return state ? *state : std::nullopt;
    }

    // Resolves and runs a new take; its final state.
    JobState run(const driver::EngineV2Provider& p, GenerateRequest request) {
        auto resolved = rt.sync([&] { return p.resolve_queued_request(request); });
        EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
        auto job = p.start_generate(resolved.value_or(request), std::nullopt);
        EXPECT_TRUE(job) << (job ? "" : job.error());
        auto state = settle(p, job.value_or(""));
        EXPECT_TRUE(state);
        return state.value_or(JobState{});
    }

    std::string error_text(const JobState& s) {
        return s.error ? s.error->code + " / " + s.error->message : std::string("no error");
    }

    quarn_library::store::TrackRecord track(const std::shared_ptr<CoreHost>& host,
                                            const std::string& id) {
        auto record = rt.sync([&] { return host->library()->known(id); });
        EXPECT_TRUE(record) << (record ? "" : record.error().display());
        return record.value_or(quarn_library::store::TrackRecord{});
    }

    std::size_t track_count(const std::shared_ptr<CoreHost>& host) {
        auto list = rt.sync([&] { return host->library()->list_tracks(); });
        EXPECT_TRUE(list);
        return list ? list->size() : 0;
    }

    std::size_t requests_to(const std::string& id, std::string_view path) {
        std::ifstream in(dir / (id + ".requests"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"path\":\"" + std::string(path) + "\"") != std::string::npos) ++n;
        return n;
    }

    bool staging_empty() {
        const auto root = data() / "engine-staging";
        return !fs::exists(root) || fs::is_empty(root);
    }

    // The signed descriptor and its hash, as a planning channel reads them.
    quarn_engine_v2::request::RecipeContext context(const std::string& id) {
        const auto text = descriptor_file_text();
        auto signed_ =
            quarn_engine_v2::descriptor::parse_signed_descriptor(std::as_bytes(std::span(text)));
        EXPECT_TRUE(signed_);
        return {"engine-v2:" + id, "1.0.0", signed_->digest, signed_->descriptor};
    }
};

} // namespace quarn_core::host::testing::engine_v2_test
