#pragma once
// What the derived-take tests share: a tone to take from, JSON helpers, and the fixture that
// installs a second-generation engine pack whose sidecar is the fake engine (a real child
// process) and starts a real Core server over the host's track library and generation queue.
#include "quarn_core/wiring/generation_derive.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wiring_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace generation_derive_test {

using namespace quarn_core::host::testing;
using namespace quarn_wiring_test;
using quarn_core::host::derive_dispatch::DeriveDispatch;
using quarn_core::host::derive_dispatch::DeriveDispatchError;
using quarn_core::host::derive_dispatch::DeriveHost;
using quarn_core::host::queue_host::CoreQueueHost;
using quarn_json::Object;
using quarn_json::Value;
namespace derive_started = quarn_core::host::derive_started;
namespace generation_derive = quarn_core::wiring::generation_derive;

// 48 kHz stereo 16-bit PCM: a 330 Hz tone of `seconds`.
inline std::string tone_wav(double seconds) {
    namespace wav = quarn_test::wav;
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    return wav::file({wav::kPcm, 2, rate, 16},
                     wav::frames<std::int16_t>(frames, 2, [](std::uint64_t i) {
                         return 8000 * std::sin(2 * M_PI * 330 * static_cast<double>(i) / rate);
                     }));
}

inline Value parse(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value(nullptr);
}

inline std::string text(const Value& v, std::string_view key) {
    const auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string("<none>");
}

class GenerationDerive : public HostFixture {
protected:
    ~GenerationDerive() override {
        if (queue_host) (void)rt.sync([q = queue_host] { return q->shutdown(); });
    }

    // The fake engine as an installed second-generation pack; `descriptor` replaces the fake
    // engine's own descriptor file.
    void install_engine(std::vector<std::string> extra = {},
                        std::optional<std::string> descriptor = std::nullopt) {
        std::vector<std::string> args{"--engine-v2", "engine.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        install_pack(plugins(), PackSpec("vx.tone").kind_("engine").protocol_(2).args_(args));
        std::ofstream(plugins() / "vx.tone" / "1.0.0" / "engine.json") << descriptor.value_or(
            quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value());
    }

    // The Core host with second-generation engines and its real queue (snapshots on a bus of
    // their own), ready to run takes.
    void start_core(bool ready = true) {
        auto o = options();
        auto client = quarn_engine_v2::jobs::V2ClientOptions::standard();
        client.poll_interval_ms = 20;
        client.job_timeout_ms = 30000;
        o.services.engine_v2 = quarn_core::host::v2::engine_v2_factory(client);
        auto made = quarn_core::host::CoreHost::create(std::move(o), rt.executor());
        ASSERT_TRUE(made);
        host = *made;
        hosts.push_back(host);
        queue_host = CoreQueueHost::build(data(), host->seams(), rt.executor(), queue_bus);
        queue_host->mark_runtime_ready();
        if (ready) {
            ASSERT_TRUE(rt.sync([q = queue_host] { return q->ready(); }));
        }
    }

    // A bundle holding the Core host and its queue host.
    quarn_core::wiring::deps::SliceDeps
    bundle(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts = nullptr) {
        auto deps = quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true), bus,
            rt.executor());
        deps.queue_host = queue_host;
        deps.core_host = host;
        deps.host_facts = std::move(facts);
        return deps;
    }

    // Registers the step from that bundle.
    void wire() { ASSERT_TRUE(generation_derive::register_from(core.registry(), bundle())); }

    // A 4 s take in the library; its id, and its fingerprint in `sha`.
    std::string source_track() {
        const auto wav = tone_wav(4);
        auto facts = quarn_media::wav::parse_wav(std::string_view(wav));
        EXPECT_TRUE(facts);
        quarn_contract::engine::GenerateRequest request;
        request.prompt = "the source";
        request.duration_sec = quarn_json::Finite::make(4).value();
        request.preset = "studio";
        const auto* bytes = reinterpret_cast<const std::byte*>(wav.data());
        auto added = rt.sync([&] {
            return host->add_generated(request, std::vector<std::byte>(bytes, bytes + wav.size()),
                                       *facts, "vx.tone", std::string("1.0.0"), "job-source");
        });
        EXPECT_TRUE(added) << (added ? "" : added.error());
        auto path = rt.sync([&] { return host->library()->track_audio_file(added.value_or("")); });
        EXPECT_TRUE(path);
        sha = quarn_storage::hash::sha256_file_blocking(path.value_or("")).value().digest;
        source_path = path.value_or("");
        return added.value_or("");
    }

    std::string cover_args(const std::string& track, const std::string& extra = {}) {
        return R"([{"sourceTrackId":")" + track + R"(","sourceSha256":")" + sha +
               R"(","sourceDurationSec":4,"strength":0.6,"preset":"studio","prompt":"brighter",)"
               R"("seed":5)" +
               extra + "}]";
    }
    std::string region_args(const std::string& track, double start, double end) {
        return R"([{"sourceTrackId":")" + track + R"(","sourceSha256":")" + sha +
               R"(","sourceDurationSec":4,"region":{"startSec":)" + quarn_json::to_text(start) +
               R"(,"endSec":)" + quarn_json::to_text(end) + R"(},"preset":"studio"}])";
    }

    // The next "generation:derive-progress" payload, or none after `limit`.
    std::optional<Value> next_progress(quarn_core::events::Subscription& sub,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
            auto got = core.rt.run(
                [&]() -> boost::asio::awaitable<std::optional<quarn_core::events::Received>> {
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                    limit);
                    auto receiving = sub.receive();
                    auto waiting = timer.async_wait(boost::asio::use_awaitable);
                    auto first = co_await (std::move(receiving) || std::move(waiting));
                    if (first.index() == 0) co_return std::get<0>(std::move(first));
                    co_return std::nullopt;
                });
            if (!got) return std::nullopt;
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (!event) return std::nullopt;
            if ((*event)->event().channel == generation_derive::kProgressTopic)
                return (*event)->event().payload;
        }
    }

    // Nothing more was published on the Core's bus.
    void expect_no_progress(quarn_core::events::Subscription& sub) {
        EXPECT_FALSE(sub.try_receive()) << "an event was published";
    }

    // Blocks until the queue document satisfies `pred`, woken by its snapshots; false after 30 s.
    template <class Pred> bool wait_queue(Pred pred) {
        auto sub = queue_bus.subscribe();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto doc = queue_host->snapshot(); doc && pred(*doc)) return true;
            using namespace boost::asio::experimental::awaitable_operators;
            core.rt.run([&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                std::chrono::seconds(1));
                auto receiving = sub.receive();
                auto waiting = timer.async_wait(boost::asio::use_awaitable);
                (void)co_await (std::move(receiving) || std::move(waiting));
            });
        }
        return false;
    }

    std::optional<quarn_contract::generation_queue::QueueEntry> entry(const std::string& id) {
        auto doc = queue_host->snapshot();
        if (!doc) return std::nullopt;
        for (auto& e : doc->entries)
            if (e.id == id) return std::move(e);
        return std::nullopt;
    }

    quarn_library::store::TrackRecord track(const std::string& id) {
        auto record = rt.sync([&] { return host->library()->known(id); });
        EXPECT_TRUE(record) << (record ? "" : record.error().display());
        return record.value_or(quarn_library::store::TrackRecord{});
    }

    std::size_t entries() {
        auto doc = queue_host->snapshot();
        return doc ? doc->entries.size() : 0;
    }

    CoreServer core;
    // The Core's bus for the derive events (the test server's own holds only 16), and one for
    // the queue's snapshots.
    quarn_core::events::EventBus bus;
    quarn_core::events::EventBus queue_bus;
    std::shared_ptr<quarn_core::host::CoreHost> host;
    std::shared_ptr<CoreQueueHost> queue_host;
    std::string sha;
    fs::path source_path;
};

} // namespace generation_derive_test
