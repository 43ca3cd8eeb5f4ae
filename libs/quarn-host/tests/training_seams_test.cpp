// The training seams and the training host over a real Core host: the style library at the
// host's adapters root with real imports, the download refusals that come before any request,
// the GPU taken for a training through the real resource coordinator and given back, the
// training pack's sidecar started (once) and stopped through the real supervisor with the fake
// sidecar as the pack's program, and the host's facts and events.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/training.hpp"
#include "quarn_core/host/training_seams.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"
#include "quarn_storage/http/client.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace training_seams_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
namespace co = quarn_sidecar::coordinator;
using training_seams::TrainingError;

constexpr std::string_view kPack = "vx.quarn.training.acestep";

class TrainingSeams : public HostFixture {
protected:
    std::shared_ptr<CoreHost> host_with(bool packaged = true) {
        auto o = options();
        o.identity.packaged = packaged;
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_TRUE(made) << made.error().display();
        hosts.push_back(*made);
        return *made;
    }
    std::shared_ptr<quarn_sidecar::testing::IdleDeps> gpu =
        std::make_shared<quarn_sidecar::testing::IdleDeps>();
};

quarn_contract::adapters::AdapterImportDisclosure disclosure(std::string name) {
    quarn_contract::adapters::AdapterImportDisclosure d;
    d.details.display_name = std::move(name);
    d.acknowledged_at = 1'700'000'000'000;
    return d;
}

TEST_F(TrainingSeams, StylesListAndImportThroughTheLibrary) {
    auto host = host_with();
    const auto root = quarn_adapters::library::adapters_root(host->heavy_root());
    training_seams::Styles styles(root, nullptr);
    // No "library.json" yet: no names.
    auto none = rt.sync([&] { return styles.style_names(); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const auto file = dir / "adapter.safetensors";
    quarn_test::write_file(file, quarn_test::safetensors_bytes(32, 'a'));
    auto imported =
        rt.sync([&] { return styles.import_adapter_file(file, disclosure("dusty-tapes")); });
    ASSERT_TRUE(imported) << imported.error().display();
    auto names = rt.sync([&] { return styles.style_names(); });
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"dusty-tapes"});

    // A refusal of the library comes back with its own text, and nothing is added.
    quarn_test::write_file(dir / "notes.txt", "text");
    auto refused =
        rt.sync([&] { return styles.import_adapter_file(dir / "notes.txt", disclosure("x")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "adapter file must be Safetensors");
    EXPECT_EQ(rt.sync([&] { return styles.style_names(); })->size(), 1u);
}

TEST_F(TrainingSeams, DownloadsRefusedBeforeAnyRequest) {
    auto http = quarn_storage::http::client::HttpClient::create();
    ASSERT_TRUE(http);
    struct Case {
        bool with_client;
        std::uint64_t bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {false, 10, "the HTTP client could not be initialised"},
        {true, 0, "adapter offer has an invalid or oversized file"},
        {true, 1073741825, "adapter offer has an invalid or oversized file"},
    };
    for (const auto& c : cases) {
        training_seams::Styles styles(dir / "adapters", c.with_client ? *http : nullptr);
        auto done = rt.sync([&] {
            return styles.download_adapter_file(
                {"https://127.0.0.1:9/a", std::string(64, 'a'), c.bytes},
                dir / "target.safetensors");
        });
        ASSERT_FALSE(done) << c.bytes;
        EXPECT_EQ(done.error().display(), c.error) << c.bytes;
        EXPECT_FALSE(fs::exists(dir / "target.safetensors"));
    }
    training_seams::Unavailable unavailable;
    auto request = rt.sync([&] { return unavailable.request("reserve.php", {}); });
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().display(), "the HTTP client could not be initialised");
}

TEST_F(TrainingSeams, TheGpuIsTakenForATrainingAndGivenBack) {
    auto coordinator = co::ResourceCoordinator::create(gpu, rt.executor());
    auto gpu_queue = std::make_shared<FakeQueue>(data(), calls);
    gpu_queue->coord = coordinator;
    training_seams::Lock lock(gpu_queue);
    auto held = rt.sync([&] { return lock.begin_training(); });
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(coordinator.snapshot().state, co::ResourceStateName::Training);
    // A second training, and any other GPU job, waits.
    auto second = rt.sync([&] { return lock.begin_training(); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "A training is already running.");
    auto* release = dynamic_cast<training_seams::Held*>(held->get());
    ASSERT_TRUE(release);
    auto released = rt.sync([&] { return release->release_checked(); });
    EXPECT_TRUE(released);
    EXPECT_EQ(coordinator.snapshot().state, co::ResourceStateName::Idle);
    // Released once: a second release does nothing.
    EXPECT_TRUE(rt.sync([&] { return release->release_checked(); }));

    // The refusals, each leaving the coordinator as it was.
    auto job = rt.sync([&] { return coordinator.begin_gpu_job("stems"); });
    ASSERT_TRUE(job) << job.error().display();
    auto busy = rt.sync([&] { return lock.begin_training(); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "Training waits until the current stem split finishes.");
    ASSERT_TRUE(rt.sync([&] { return job->release(); }));
    gpu->acquire_error = co::DepError{"empty the generation queue first"};
    auto queued = rt.sync([&] { return lock.begin_training(); });
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().display(), "Training waits until the generation queue is empty. "
                                        "Finish, cancel, or clear queued takes first.");
    EXPECT_EQ(coordinator.snapshot().state, co::ResourceStateName::Idle);

    // No queue, a queue without a coordinator, and the queue gone (the lock does not keep it):
    // each is refused, and the coordinator's GPU is not taken.
    const std::string refusal = "the GPU cannot be reserved in this Core";
    training_seams::Lock none(std::weak_ptr<quarn_core::wiring::host::QueueHost>{});
    auto nothing = rt.sync([&] { return none.begin_training(); });
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().display(), refusal);
    auto bare = std::make_shared<FakeQueue>(data(), calls);
    training_seams::Lock uncoordinated(bare);
    auto no_gpu = rt.sync([&] { return uncoordinated.begin_training(); });
    ASSERT_FALSE(no_gpu);
    EXPECT_EQ(no_gpu.error().display(), refusal);
    const std::weak_ptr<FakeQueue> kept = gpu_queue;
    gpu_queue.reset();
    EXPECT_TRUE(kept.expired());
    auto gone = rt.sync([&] { return lock.begin_training(); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), refusal);
    EXPECT_EQ(coordinator.snapshot().state, co::ResourceStateName::Idle);
}

TEST_F(TrainingSeams, TheTrainingSidecarStartsOnceAndStops) {
    auto host = host_with();
    training_seams::Sidecar sidecar(host);
    // Never started: stopping it is no failure; without the pack there is nothing to start.
    EXPECT_TRUE(rt.sync([&] { return sidecar.stop(); }));
    auto missing = rt.sync([&] { return sidecar.ensure_running(); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "the training pack is not installed");

    install_pack(plugins(), PackSpec(std::string(kPack)).kind_("training").no_executable());
    auto no_entry = rt.sync([&] { return sidecar.ensure_running(); });
    ASSERT_FALSE(no_entry);
    EXPECT_EQ(no_entry.error().display(), "the installed training pack has no sidecar entry");

    fs::remove_all(plugins() / std::string(kPack));
    install_pack(plugins(),
                 PackSpec(std::string(kPack)).kind_("training").args_({"--trainer", "ok"}));
    ASSERT_TRUE(rt.sync([&] { return sidecar.ensure_running(); }));
    ASSERT_TRUE(host->running(kPack));
    const auto pid = host->supervisor().get(std::string(kPack))->state()->instance.child.pid();
    ASSERT_TRUE(rt.sync([&] { return sidecar.ensure_running(); }));
    EXPECT_EQ(host->supervisor().get(std::string(kPack))->state()->instance.child.pid(), pid);
    // The client speaks to it.
    auto props = rt.sync([&] { return sidecar.client()->props(); });
    ASSERT_TRUE(props) << props.error().display();
    EXPECT_EQ(props->as_object().at("trainer").as_string(), "fake");
    EXPECT_TRUE(rt.sync([&] { return sidecar.stop(); }));
    EXPECT_FALSE(host->running(kPack));
}

TEST_F(TrainingSeams, TheHostsFactsAndEvents) {
    install_pack(plugins(), PackSpec(std::string(kPack)).kind_("training"));
    quarn_core::events::EventBus bus;
    auto events = bus.subscribe();
    auto packaged = host_with(true);
    training::Host host(packaged->heavy_root(), packaged, queue, bus);
    const auto state = host.pack_state();
    EXPECT_TRUE(state.installed);
    EXPECT_EQ(state.version, "1.0.0");
    EXPECT_FALSE(state.platform_supported); // the packaged program on Linux
    training::Host open(packaged->heavy_root(), host_with(false), queue, bus);
    EXPECT_TRUE(open.pack_state().platform_supported);
    EXPECT_EQ(host.scratch_root(), packaged->heavy_root() / "training");
    EXPECT_FALSE(rt.sync([&] { return host.pick_folder(); }));
    EXPECT_EQ(host.app_version(), "1.0.0");
    EXPECT_GE(host.threads(), 1u);

    // The install id: an accepted one is trimmed; a file of 65 characters is replaced.
    std::ofstream(data() / "install-id") << "  abc-1.x_Y \n";
    EXPECT_EQ(host.install_id(), "abc-1.x_Y");
    std::ofstream(data() / "install-id") << std::string(65, 'a');
    training::Host fresh(packaged->heavy_root(), packaged, queue, bus);
    const auto made = fresh.install_id();
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(fresh.install_id(), made);

    // Queue busy while it cannot be made ready.
    queue->fail_ready = "no queue";
    queue->mark_runtime_ready();
    EXPECT_TRUE(rt.sync([&] { return host.queue_busy(); }));

    quarn_contract::training::TrainingProgressEvent progress;
    progress.job_id = "tj-1";
    progress.stage = quarn_contract::training::TrainingStageName::Scan;
    progress.percent = quarn_json::Finite::or_zero(30.0);
    progress.detail = "scan: warming up";
    host.emit_progress(progress);
    host.emit_jobs({});
    auto first = events.try_receive();
    auto second = events.try_receive();
    ASSERT_TRUE(first && second);
    const auto& a = std::get<quarn_core::events::EventPtr>(*first)->event();
    const auto& b = std::get<quarn_core::events::EventPtr>(*second)->event();
    EXPECT_EQ(a.channel, "training:progress");
    EXPECT_EQ(quarn_json::to_string(a.payload),
              R"({"jobId":"tj-1","stage":"scan","percent":30,"detail":"scan: warming up"})");
    EXPECT_EQ(b.channel, "training:jobs");
    EXPECT_EQ(quarn_json::to_string(b.payload), "[]");
}

TEST(TrainingUploadResume, WhichJobsTakeTheirUploadUpAgain) {
    using S = quarn_contract::training::TrainingJobStatus;
    struct Case {
        S status;
        std::optional<std::string> error;
        bool resumes;
    };
    const std::vector<Case> cases{
        {S::Uploading, std::nullopt, true},      {S::Uploading, "x", true},
        {S::AwaitingUpload, std::nullopt, true}, {S::AwaitingUpload, "", true},
        {S::AwaitingUpload, "quota", false},     {S::Running, std::nullopt, false},
        {S::Interrupted, std::nullopt, false},   {S::Live, std::nullopt, false},
        {S::Saved, std::nullopt, false},         {S::Failed, std::nullopt, false},
        {S::Cancelled, std::nullopt, false},
    };
    for (const auto& c : cases) {
        quarn_contract::training::TrainingJobView job;
        job.status = c.status;
        job.error = c.error;
        EXPECT_EQ(training::upload_resumes(job), c.resumes)
            << static_cast<int>(c.status) << " " << c.error.value_or("-");
    }
}

} // namespace

} // namespace training_seams_test
