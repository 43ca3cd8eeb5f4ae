// The pieces of a derived take that need no engine: the video-memory gate, the queue entry's
// request, the queue's admission errors, and the queue engine of one entry.
#include "quarn_core/host/derive_started.hpp"
#include "quarn_core/host/op_vram.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_queue/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace derive_test {

namespace {

using quarn_core::host::derive_dispatch::DeriveDispatchError;
using quarn_json::Value;
namespace derive_started = quarn_core::host::derive_started;

Value parse(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value(nullptr);
}

// ---- The video-memory gate ----------------------------------------------------------------------

TEST(VramGate, TheLargestMeasuredNvidiaDeviceMustHoldTheRequirement) {
    using quarn_contract::recommend::GpuVendor;
    using quarn_hardware::probe::GpuDevice;
    auto device = [](GpuVendor vendor, std::optional<std::uint64_t> mb) {
        GpuDevice d;
        d.vendor = vendor;
        d.memory_mb = mb;
        return d;
    };
    struct Case {
        std::vector<GpuDevice> gpus;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {{device(GpuVendor::Nvidia, 8192)},
         "This needs 12 GB of video memory; this GPU has 8.0 GB."},
        {{device(GpuVendor::Nvidia, 8192), device(GpuVendor::Nvidia, 12288)}, std::nullopt},
        {{device(GpuVendor::Nvidia, 6144), device(GpuVendor::Nvidia, 10240)},
         "This needs 12 GB of video memory; this GPU has 10.0 GB."},
        {{device(GpuVendor::Amd, 4096)}, std::nullopt},
        {{device(GpuVendor::Nvidia, std::nullopt)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        quarn_hardware::probe::HardwareReport report;
        report.gpus = c.gpus;
        auto refusal = quarn_core::host::op_vram::vram_gate(report, 12288);
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->display(), *c.refusal);
        }
    }
    for (const auto& [op, gated] :
         std::vector<std::pair<const char*, bool>>{{"music.complete", true},
                                                   {"music.add-layer", true},
                                                   {"music.extract-layer", true},
                                                   {"music.cover", false},
                                                   {"music.inpaint", false}})
        EXPECT_EQ(quarn_core::host::op_vram::gated(op), gated) << op;
}

// ---- The queue entry ----------------------------------------------------------------------------

TEST(DeriveEntry, TheQueueRequestNamesTheParentAndTheSourcesLength) {
    quarn_contract::generation_derive::DerivePlan plan;
    plan.operation = "cover";
    struct Case {
        const char* result;
        const char* request;
        const char* entry;
    };
    const Case cases[] = {
        {R"({"parentId":"p1"})",
         R"({"sourceTrackId":"t1","prompt":"warm","preset":"studio","sourceDurationSec":12.5})",
         R"({"kind":"derive","operation":"cover","parentTrackId":"p1","prompt":"warm",)"
         R"("preset":"studio","durationSec":12.5})"},
        // No parent in the result: the request's source, whatever its type.
        {R"({})", R"({"sourceTrackId":7,"prompt":3,"sourceDurationSec":"4"})",
         R"({"kind":"derive","operation":"cover","parentTrackId":7,"prompt":null,)"
         R"("preset":null,"durationSec":0})"},
        {R"({"parentId":null})", R"({"sourceTrackId":"t1"})",
         R"({"kind":"derive","operation":"cover","parentTrackId":null,"prompt":null,)"
         R"("preset":null,"durationSec":0})"},
        {"null", "null",
         R"({"kind":"derive","operation":"cover","parentTrackId":null,"prompt":null,)"
         R"("preset":null,"durationSec":0})"},
    };
    for (const auto& c : cases) {
        plan.result = parse(c.result);
        EXPECT_EQ(quarn_json::to_string(derive_started::entry_request(parse(c.request), plan)),
                  c.entry)
            << c.request;
    }
}

TEST(DeriveEntry, AdmissionErrorsOfTheQueue) {
    using quarn_queue::error::QueueError;
    using Kind = QueueError::Kind;
    const std::vector<QueueError> busy{QueueError(Kind::ShuttingDown), QueueError::pending_cap(32),
                                       QueueError::blocked("the engine is changing"),
                                       QueueError(Kind::AdmissionPaused)};
    for (const auto& e : busy)
        EXPECT_TRUE(derive_started::admission_error(e).is<DeriveDispatchError::Busy>())
            << e.debug();
    const auto other = derive_started::admission_error(QueueError::store("disk full"));
    ASSERT_TRUE(other.is<DeriveDispatchError::Engine>());
    EXPECT_EQ(other.get_if<DeriveDispatchError::Engine>()->code, "queue_error");
    EXPECT_EQ(other.display(), QueueError::store("disk full").display());
}

// A derive engine that starts every job as "j1" and records what it was asked.
class CountingEngine final : public quarn_core::host::derive_dispatch::DeriveEngine {
public:
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
    source_audio(std::string) override {
        co_return std::unexpected(std::string("not used"));
    }
    std::expected<std::string, quarn_engine_v2::jobs::EngineV2Error>
    start(std::string_view plugin_id, quarn_core::host::seams::DeriveJob) override {
        ++starts;
        if (fail)
            return std::unexpected(quarn_engine_v2::jobs::EngineV2Error{"engine_busy", "busy"});
        last_plugin = plugin_id;
        return std::string("j1");
    }
    boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
    settled(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> cancel(std::string, std::string) override { co_return; }

    int starts = 0;
    bool fail = false;
    std::string last_plugin;
};

TEST(QueuedDerive, TheJobStartsOnceWithItsEnginesCode) {
    auto engine = std::make_shared<CountingEngine>();
    derive_started::QueuedDerive queued(engine, {}, "vx.tone");
    auto first = queued.start({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "j1");
    EXPECT_EQ(engine->last_plugin, "vx.tone");
    auto second = queued.start({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "this derive already ran");
    EXPECT_EQ(engine->starts, 1);
    EXPECT_EQ(queued.state("j1"), std::nullopt);

    engine->fail = true;
    derive_started::QueuedDerive refused(engine, {}, "vx.tone");
    auto failed = refused.start({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (quarn_engine_api::provider::EngineProviderError{"busy", "engine_busy"}));
}

} // namespace

} // namespace derive_test
