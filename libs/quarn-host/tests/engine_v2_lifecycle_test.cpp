// A second-generation engine beside the rest of the host: one job at a time across the registry
// and the derive seam, a take rolled back when its provenance cannot be saved, an idle engine
// unloaded and started again, the host seams where the driver can only skip, and a derived take
// on a pack that is not installed.
#include "engine_v2_support.hpp"

#include <gtest/gtest.h>

namespace quarn_core::host::testing::engine_v2_test {
namespace {

TEST_F(EngineV2, OneJobAtATimePerEngineAcrossTheRegistryAndTheDeriveSeam) {
    install("vx.tone", {"--v2-fault", "never-finish"});
    auto host = host_with_v2();
    auto p = provider(host, "vx.tone", fast(60000));
    auto resolved = rt.sync([&] { return p->resolve_queued_request(take("long", 2, 1)); });
    ASSERT_TRUE(resolved);
    auto job = p->start_generate(*resolved, std::nullopt);
    ASSERT_TRUE(job);
    auto second = p->start_generate(*resolved, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the engine already has an active job");
    // The derive seam's own provider of the same engine is refused too.
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    auto recipe = quarn_engine_v2::repaint::build_repaint_recipe({"t1",
                                                                  std::string(64, 'a'),
                                                                  4,
                                                                  {1, 2.5},
                                                                  "studio",
                                                                  std::nullopt,
                                                                  std::nullopt,
                                                                  std::nullopt},
                                                                 context("vx.tone"));
    ASSERT_TRUE(recipe);
    auto refused = derive->start("vx.tone", {recipe->recipe, dir / "x.wav", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "engine_busy");

    // A stop reaches the engine once it knows the job; the job ends as stopped.
    ASSERT_TRUE(quarn_test::eventually([&] { return requests_to("vx.tone", "/v2/jobs") > 0; }));
    ASSERT_TRUE(rt.sync([&] { return p->cancel_direct(*job); }));
    auto state = settle(*p, *job);
    ASSERT_TRUE(state);
    EXPECT_EQ(error_text(*state), "job_cancelled / generation stopped");
    EXPECT_TRUE(staging_empty());
    // Once the job has settled the engine takes the next one.
    auto third = p->start_generate(*resolved, std::nullopt);
    EXPECT_TRUE(third);
    (void)rt.sync([&] { return p->abort_active("shutdown", "the Core is closing"); });
    auto aborted = settle(*p, third.value_or(""));
    ASSERT_TRUE(aborted);
    EXPECT_EQ(error_text(*aborted), "shutdown / the Core is closing");
}

// Delegates to the Core host's sink but refuses to save provenance.
class NoProvenanceSink final : public quarn_engine_api::take_sink::TakeSink {
public:
    explicit NoProvenanceSink(std::shared_ptr<HostTakeSink> inner) : inner_(std::move(inner)) {}
    quarn_engine_api::take_sink::SinkAsync<std::string>
    add_take(quarn_engine_api::take_sink::Take take) override {
        return inner_->add_take(std::move(take));
    }
    quarn_engine_api::take_sink::SinkAsync<void>
    save_preview(std::string t, quarn_engine_api::take_sink::Bytes b) override {
        return inner_->save_preview(std::move(t), std::move(b));
    }
    quarn_engine_api::take_sink::SinkAsync<void>
    save_evidence(std::string, driver::EngineGenerationEvidence) override {
        co_return std::unexpected(std::string("disk full"));
    }
    boost::asio::awaitable<void> discard(std::string t) override {
        return inner_->discard(std::move(t));
    }
    quarn_engine_api::take_sink::SinkAsync<void> record_prompt(std::string p) override {
        return inner_->record_prompt(std::move(p));
    }

private:
    std::shared_ptr<HostTakeSink> inner_;
};

TEST_F(EngineV2, ATakeWhoseProvenanceCannotBeSavedIsRolledBack) {
    install("vx.tone");
    auto host = make_host();
    auto p = provider(host, "vx.tone", std::nullopt,
                      std::make_shared<NoProvenanceSink>(std::make_shared<HostTakeSink>(host)));
    const auto state = run(*p, take("no provenance", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    EXPECT_EQ(error_text(state), "engine_error / disk full");
    EXPECT_EQ(track_count(host), 0u);
}

TEST_F(EngineV2, AnIdleEngineIsUnloadedAndStartedAgainOnTheNextTake) {
    install("vx.tone", {}, 0.005); // 300 ms
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto first = run(*p, take("first", 1, 1));
    ASSERT_EQ(first.status, JobStatus::Done) << error_text(first);
    EXPECT_TRUE(quarn_test::eventually([&] { return !host->running("vx.tone"); }))
        << "the idle engine kept running";
    const auto second = run(*p, take("second", 1, 2));
    EXPECT_EQ(second.status, JobStatus::Done) << error_text(second);
}

TEST_F(EngineV2, TheHostSeamsAnswerEmptyWhereTheDriverCanOnlySkip) {
    install("vx.tone");
    install_pack(plugins(), PackSpec("vx.off").kind_("engine").protocol_(2).inactive());
    auto host = make_host();
    v2::CoreV2Host seams(host);
    EXPECT_EQ(seams.version_dir("vx.tone", "../1.0.0"), fs::path());
    EXPECT_EQ(seams.version_dir("vx.tone", "1.0.0"), plugins() / "vx.tone" / "1.0.0");
    EXPECT_EQ(seams.active_version("vx.tone"), "1.0.0");
    EXPECT_EQ(seams.active_version("vx.off"), std::nullopt);
    EXPECT_EQ(seams.active_version("vx.none"), std::nullopt);
    EXPECT_FALSE(seams.installed_manifest("vx.tone", "9.9.9"));
    EXPECT_TRUE(
        seams.parse_wav(std::as_bytes(std::span(std::string_view("RIFF....")))).error().size());
    EXPECT_EQ(seams.engine_gate("vx.tone"), seams.engine_gate("vx.tone"));
    EXPECT_NE(seams.engine_gate("vx.tone"), seams.engine_gate("vx.off"));

    // A take to hang outputs on.
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("seams", 1, 1));
    ASSERT_EQ(state.status, JobStatus::Done) << error_text(state);
    const auto record = track(host, state.result->track_id);
    const fs::path folder = fs::path(record.file_path).parent_path();
    const std::vector<std::byte> bytes{std::byte{'A'}};
    driver::DriverDeps outputs(p->shared());
    const auto takes = outputs.takes();
    ASSERT_TRUE(takes);
    auto preview = rt.sync([&] { return takes->save_preview(record.id, bytes); });
    ASSERT_TRUE(preview);
    EXPECT_EQ(quarn_storage::read_whole_file(folder / "preview.wav").value(), "A");
    seams.log_warn("idle engine unload failed", quarn_json::Object{{"id", "vx.tone"}});
    const auto warned = log->with_message("idle engine unload failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "quarn_core::host::v2");
    EXPECT_EQ(warned[0].fields.at("fields").as_string(), R"({"id":"vx.tone"})");
}

TEST_F(EngineV2, ADerivedTakeOnAPackThatIsNotInstalledIsRefusedAtOnce) {
    auto host = host_with_v2();
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    auto refused = derive->start("vx.gone", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "engine_error");
    EXPECT_EQ(refused.error().message, driver::kNotInstalled);
    EXPECT_EQ(derive->providers(), 1u);
}

} // namespace
} // namespace quarn_core::host::testing::engine_v2_test
