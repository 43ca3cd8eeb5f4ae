// What a derived take can plan over a real Core server: what the engine declares, a request
// checked before its target, a first-generation engine, a host without a derive engine, and the
// step that needs the Core's queue.
#include "generation_derive_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace generation_derive_test {
namespace {

TEST_F(GenerationDerive, WhatTheEngineDeclaresDecidesWhatCanBePlanned) {
    // The fake engine's descriptor without its repaint operation.
    auto descriptor = parse(quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value());
    auto& ops = descriptor.as_object()["operations"].as_array();
    for (auto it = ops.begin(); it != ops.end(); ++it)
        if (it->as_object().at("id") == "music.inpaint") {
            ops.erase(it);
            break;
        }
    install_engine({}, quarn_json::to_string(descriptor));
    start_core();
    wire();
    const auto source = source_track();
    const Value repaint = data_of(core.call("generation:repaint", region_args(source, 1, 2)));
    EXPECT_EQ(quarn_json::to_string(repaint),
              R"({"status":"refused","code":"undeclared_capability",)"
              R"("message":"vx.tone does not declare music.inpaint"})");
    auto sub = bus.subscribe();
    const Value cover = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(cover, "status"), "planned");
    EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    const Value end = next_progress(sub).value_or(Object{});
    EXPECT_EQ(text(end, "status"), "done") << quarn_json::to_string(end);
}

TEST_F(GenerationDerive, WithoutAnEngineTheRequestIsCheckedBeforeTheTarget) {
    start_core();
    wire();
    const auto source = source_track();
    const Value valid = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(quarn_json::to_string(valid),
              R"({"status":"refused","code":"no_engine",)"
              R"("message":"no engine installed; install an engine pack first"})");
    const Value invalid = data_of(core.call("generation:extend", region_args(source, 1, 2)));
    EXPECT_EQ(text(invalid, "code"), "invalid_request");
}

TEST_F(GenerationDerive, AFirstGenerationEngineDeclaresNoSourceOperations) {
    install_pack(plugins(), PackSpec("vx.ace").kind_("engine").protocol_(1).no_executable());
    start_core();
    wire();
    const auto source = source_track();
    for (const char* channel : {"generation:cover", "generation:repaint"}) {
        const std::string args = std::string(channel) == "generation:cover"
                                     ? cover_args(source)
                                     : region_args(source, 1, 2);
        EXPECT_EQ(quarn_json::to_string(data_of(core.call(channel, args))),
                  R"({"status":"refused","code":"undeclared_capability",)"
                  R"("message":"vx.ace declares no source operations"})")
            << channel;
    }
}

TEST_F(GenerationDerive, AHostWithoutADeriveEngineAnswersThePlanAndQueuesNothing) {
    install_engine();
    start_core();
    auto derive_host = DeriveHost::of(queue_host, host);
    ASSERT_TRUE(derive_host);
    derive_host->engine = nullptr;
    ASSERT_TRUE(generation_derive::register_channels(core.registry(), *derive_host, bus, nullptr));
    const auto source = source_track();
    auto sub = bus.subscribe();
    const Value answer = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(answer, "status"), "planned");
    EXPECT_FALSE(answer.as_object().contains("jobId"));
    EXPECT_EQ(entries(), 0u);
    expect_no_progress(sub);
}

TEST_F(GenerationDerive, TheStepNeedsTheCoresQueueAndStopsAtTheFirstRefusal) {
    start_core();
    const std::vector<std::string> derive_channels{
        "generation:extend", "generation:cover", "generation:repaint", "generation:derive-cancel"};
    auto registered = [](const quarn_core::registry::Registry& registry,
                         const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& name : names)
            if (registry.handler(name)) out.push_back(name);
        return out;
    };
    // Without a queue host, or with one that is not the Core's, nothing is registered.
    {
        auto registry = quarn_core::registry::Registry::create();
        auto deps = bundle();
        deps.queue_host = nullptr;
        ASSERT_TRUE(generation_derive::register_from(*registry, deps));
        deps.queue_host = queue; // the recording double of the host tests
        ASSERT_TRUE(generation_derive::register_from(*registry, deps));
        EXPECT_TRUE(registered(*registry, derive_channels).empty());
    }
    // The whole registration brings the four with the Core's queue.
    {
        auto registry = quarn_core::registry::Registry::create();
        ASSERT_TRUE(quarn_core::wiring::register_first_slice(*registry, bundle()));
        EXPECT_EQ(registered(*registry, derive_channels), derive_channels);
    }
    // Registered in order, stopping at the first name already taken.
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(registry->register_handler(
        "generation:repaint", [](quarn_core::registry::CallContext, quarn_core::registry::Args) {
            return quarn_core::registry::ready(Value(nullptr));
        }));
    auto failed = generation_derive::register_from(*registry, bundle());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Attempted to register a second handler for 'generation:repaint'");
    EXPECT_EQ(
        registered(*registry, derive_channels),
        (std::vector<std::string>{"generation:extend", "generation:cover", "generation:repaint"}));
}

} // namespace
} // namespace generation_derive_test
