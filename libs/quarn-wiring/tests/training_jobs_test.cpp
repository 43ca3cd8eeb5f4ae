// The training job channels over a real Core server: the runtime's own training service, the
// training pack in the host's plug-in store run by the fake trainer (a real child process under
// the Core host's supervisor), and "nvidia-smi" a script on PATH that reports one card. A folder
// of songs is scanned through the gesture's finish, a name reserved, a training started and
// followed to its end, the finished style listed by "adapters:list"; a trainer killed mid-stage,
// a cancel during a poll that never answers, the refusals, the deletion and a community
// training's claim token kept out of "jobs.json" are checked on disk and over HTTP.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/training_plan.hpp"
#include "quarn_core/wiring/register.hpp"
#include "quarn_core/wiring/training_jobs.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/training.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"
#include "wiring_support.hpp"

#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/scoped_env.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training/remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace training_jobs_test {

namespace {

namespace fs = std::filesystem;
namespace co = quarn_sidecar::coordinator;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::json;
using quarn_wiring_test::kNonTextIds;
using quarn_wiring_test::with_value;

constexpr std::string_view kPack = "vx.quarn.training.acestep";
const std::vector<std::string> kChannels{
    "training:preflight", "training:visibility", "training:reserveName",
    "training:start",     "training:list",       "training:cancel",
    "training:resume",    "training:deleteJob",  "training:retryUpload"};

using quarn_test::ScopedEnv;

std::string arg(std::string_view text) {
    return "[" + quarn_json::to_string(quarn_json::Value(quarn_json::String(text))) + "]";
}

// The community trainings service as the reservation meets it: one reservation with a token.
class ReservingService final : public quarn_training::remote::TrainingsService {
public:
    boost::asio::awaitable<
        quarn_training::error::TrainingResult<quarn_training::remote::ServiceResponse>>
    request(std::string path, quarn_training::remote::ServiceRequest) override {
        paths.push_back(path);
        quarn_training::remote::ServiceResponse response;
        response.status = 200;
        response.json = json(R"({"ok":true,"trainingId":"tr-0011223344556677","version":2,)"
                             R"("claimToken":")" +
                             std::string(kToken) + R"("})")
                            .as_object();
        co_return response;
    }
    static constexpr std::string_view kToken = "c1a1m-t0ken-0123456789abcdef0123456789abcdef0123";
    std::vector<std::string> paths;
};

class TrainingChannels : public quarn_core::host::testing::HostFixture {
protected:
    TrainingChannels() {
        queue->coord = co::ResourceCoordinator::create(gpu, rt.executor());
        queue->mark_runtime_ready();
        // One NVIDIA card of 24 GiB, so the hardware rows pass on a machine without one.
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "nvidia-smi") << "#!/bin/sh\necho '24576, 512'\n";
        fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
        path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
        songs = dir.path() / "songs";
        fs::create_directories(songs);
        for (const char* name : {"one.wav", "two.flac", "three.mp3"})
            std::ofstream(songs / name) << "audio";
        std::ofstream(songs / "notes.txt") << "not a song";
    }
    ~TrainingChannels() override { gpu->release(); }

    void install(const std::string& mode, const std::vector<std::string>& more = {}) {
        const auto version_dir = plugins() / std::string(kPack) / "1.0.0";
        fs::create_directories(version_dir / "bin");
        std::string args = R"("--trainer",")" + mode + R"(","--trainer-log",")" +
                           (dir.path() / "trainer.log").string() + R"(")";
        for (const auto& a : more)
            args += R"(,")" + a + R"(")";
        std::ofstream(version_dir / "manifest.json")
            << R"({"id":")" << kPack << R"(","name":"Trainer","version":"1.0.0","kind":"training",)"
            << R"("hostMinVersion":"0.1.0","platforms":["linux"],"capabilities":[],"assets":[],)"
            << R"("license":"MIT","author":{"name":"A"},"executable":{"bin":"bin/fake","args":[)"
            << args << "]}}";
        fs::create_symlink(quarn_sidecar::testing::fake_sidecar(), version_dir / "bin" / "fake");
        std::ofstream(plugins() / std::string(kPack) / "current.txt") << "1.0.0\n";
    }

    // The runtime with the real training service and every channel of the Core registered.
    void wire(bool with_training = true) {
        auto o = options();
        o.secrets = secrets;
        if (!with_training) o.services.training = nullptr;
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        deps.emplace(quarn_core::wiring::deps::SliceDeps::create(
                         data(),
                         quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
                         core.bus(), core.rt.executor())
                         .with_engines(*runtime));
        ASSERT_TRUE(deps->track_library);
        auto registered = quarn_core::wiring::register_first_slice(core.registry(), *deps);
        ASSERT_TRUE(registered) << registered.error().display();
    }

    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }

    // The gesture's finish for one picked folder: the scan's reply.
    quarn_json::Value scan(const fs::path& folder) {
        auto ctx = quarn_core::wiring::gesture::Ctx::make(
            *deps, quarn_core::wiring::gesture::system_clock());
        return rt.sync(
            [&] { return quarn_core::wiring::gesture::training::finish(ctx, {folder.string()}); });
    }

    // Scans the songs, reserves `name` and starts a Texture training; the new job's view.
    quarn_json::Value start(const std::string& name = "dusty-tapes") {
        const auto scanned = scan(songs);
        const auto& scan_data = scanned.as_object().at("data").as_object();
        const std::string token(scan_data.at("folderToken").as_string());
        const auto reserved =
            data_of(call("training:reserveName",
                         "[" + quarn_json::to_string(quarn_json::Value(quarn_json::String(name))) +
                             R"(,["texture"]])"));
        const std::string id(reserved.as_object().at("trainingId").as_string());
        quarn_json::Object input;
        input["folderToken"] = token;
        input["name"] = name;
        input["trainingId"] = id;
        input["version"] = 1;
        input["categories"] = json(R"(["texture"])");
        input["publicUploadAcknowledged"] = true;
        input["rightsAttested"] = true;
        return call("training:start",
                    "[" + quarn_json::to_string(quarn_json::Value(std::move(input))) + "]");
    }

    // Polls "training:list" as the Training screen's store would between events, until the job
    // has `status`; the job's view then. Each poll is a request through the Core, and the stages
    // take the fake trainer's time: every 20 ms.
    quarn_json::Value wait_status(const std::string& job, const std::string& status) {
        quarn_json::Value seen;
        const bool reached = quarn_test::eventually(
            [&] {
                const auto jobs = data_of(call("training:list"));
                for (const auto& j : jobs.as_array())
                    if (j.as_object().at("id").as_string() == job) {
                        seen = j;
                        return j.as_object().at("status").as_string() == status;
                    }
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
        EXPECT_TRUE(reached) << job << " never reached " << status << ": "
                             << quarn_json::to_string(seen);
        return seen;
    }

    // Whether the GPU coordinator still has a training's hold.
    bool training_held() const {
        return queue->coord->snapshot().state == co::ResourceStateName::Training;
    }

    fs::path scratch() const { return runtime->host()->heavy_root() / "training"; }

    std::shared_ptr<quarn_sidecar::testing::IdleDeps> gpu =
        std::make_shared<quarn_sidecar::testing::IdleDeps>();
    std::shared_ptr<quarn_storage::secrets::MemorySecretStore> secrets =
        std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::optional<quarn_core::wiring::deps::SliceDeps> deps;
    fs::path songs;

private:
    std::optional<ScopedEnv> path_;
    ScopedEnv base_{"QUARN_TRAININGS_BASE", std::nullopt};
    ScopedEnv official_{"QUARN_OFFICIAL_BUILD", std::nullopt};
};

TEST_F(TrainingChannels, EveryChannelWaitsForTheService) {
    wire(/*with_training=*/false);
    for (const auto& channel : kChannels) {
        EXPECT_EQ(error_of(call(channel)), "training is not initialized") << channel;
        EXPECT_EQ(error_of(call(channel, R"([{"bad":1},7])")), "training is not initialized")
            << channel;
    }
}

TEST_F(TrainingChannels, APrivateTrainingFromScanToItsStyle) {
    install("ok");
    wire();
    EXPECT_EQ(data_of(call("training:visibility", "[1,2]")), json(R"("private")"));
    EXPECT_EQ(data_of(call("training:list")), json("[]"));
    const auto machine = data_of(call("training:preflight"));
    EXPECT_EQ(machine.as_object().at("rows").as_array().size(), 4u);

    // The scan runs the trainer's "scan" stage on the picked folder: three songs, one skipped.
    const auto scanned = scan(songs);
    ASSERT_TRUE(scanned.as_object().at("ok").as_bool()) << quarn_json::to_string(scanned);
    const auto& result = scanned.as_object().at("data").as_object();
    EXPECT_EQ(result.at("trackCount"), json("3"));
    EXPECT_EQ(result.at("vramTotalMb"), json("24576"));
    EXPECT_EQ(result.at("skipped"), json(R"([{"name":"notes.txt","reason":"unsupported"}])"));
    // The sidecar was stopped after the scan: nobody holds it.
    EXPECT_FALSE(runtime->host()->running(kPack));

    // Names: the rule, then a free one.
    const auto bad = data_of(call("training:reserveName", arg("Dusty Tapes")));
    EXPECT_FALSE(bad.as_object().at("available").as_bool());
    EXPECT_EQ(bad.as_object().at("visibility"), json(R"("private")"));

    const auto started = data_of(start());
    const std::string job(started.as_object().at("id").as_string());
    EXPECT_TRUE(job.starts_with("tj-"));
    EXPECT_EQ(started.as_object().at("status"), json(R"("running")"));
    EXPECT_EQ(started.as_object().at("visibility"), json(R"("private")"));
    const auto& consent = started.as_object().at("consent").as_object();
    EXPECT_TRUE(!consent.contains("publicUploadAcknowledgedAt") ||
                consent.at("publicUploadAcknowledgedAt").is_null());
    // A second start while it runs is refused.
    EXPECT_EQ(error_of(start("other-name")), "a training is already running");

    const auto done = wait_status(job, "saved");
    EXPECT_EQ(done.as_object().at("folder").as_object().at("trackCount"), json("3"));
    // The finished training is a style of the library now, under the training's name.
    const auto adapters = data_of(call("adapters:list"));
    ASSERT_EQ(adapters.as_array().size(), 1u) << quarn_json::to_string(adapters);
    const auto& style = adapters.as_array()[0].as_object();
    ASSERT_TRUE(style.contains("displayName")) << quarn_json::to_string(adapters);
    EXPECT_EQ(style.at("displayName"), json(R"("dusty-tapes")"));
    // The GPU is free again and the name is taken by the job and the style.
    EXPECT_TRUE(quarn_test::eventually([&] { return !training_held(); }));
    const auto again = data_of(call("training:reserveName", arg("dusty-tapes")));
    EXPECT_EQ(again.as_object().at("message"),
              json(R"("One of your trainings or styles already uses this name.")"));

    // Deleting the finished job saves the document without it, then removes its work folder.
    const fs::path work = scratch() / std::string(started.as_object().at("trainingId").as_string());
    ASSERT_TRUE(fs::is_directory(work));
    EXPECT_EQ(data_of(call("training:deleteJob", arg(job))), json("null"));
    EXPECT_EQ(data_of(call("training:list")), json("[]"));
    EXPECT_FALSE(fs::exists(work));
    const auto stored = json(quarn_test::read_file(scratch() / "jobs.json"));
    EXPECT_TRUE(stored.as_object().at("jobs").as_array().empty());
}

// A folder with many files answers the scan's own result: the quick scan is bounded by its track
// limit, so its answer never grows past what the Core reads from a sidecar. The skipped names the
// page shows carry no controls that would clear the screen, reverse the text or break the line.
TEST_F(TrainingChannels, AFolderOfManyFilesAnswersABoundedScanWithNamesThatShowAsThey) {
    install("ok");
    wire();
    const fs::path big = dir.path() / "big";
    fs::create_directories(big);
    for (const char* name : {"one.wav", "two.flac"})
        std::ofstream(big / name) << "audio";
    // Together more than the 1 MiB an answer of the sidecar may hold.
    for (int i = 0; i < 5000; ++i)
        std::ofstream(big / (std::to_string(i) + std::string(240, 'x') + ".txt")) << "x";
    const auto scanned = scan(big);
    ASSERT_TRUE(scanned.as_object().at("ok").as_bool()) << quarn_json::to_string(scanned);
    const auto& result = scanned.as_object().at("data").as_object();
    EXPECT_EQ(result.at("trackCount"), json("2"));
    EXPECT_EQ(result.at("skipped").as_array().size(), 200u);

    const fs::path odd = dir.path() / "odd";
    fs::create_directories(odd);
    for (const char* name : {"\x1B[2Jclear.txt", "rtl\u202Etxt.exe", "two\nlines.txt"})
        std::ofstream(odd / name) << "x";
    const auto listed = scan(odd);
    ASSERT_TRUE(listed.as_object().at("ok").as_bool()) << quarn_json::to_string(listed);
    std::vector<std::string> names;
    for (const auto& file : listed.as_object().at("data").as_object().at("skipped").as_array())
        names.emplace_back(file.as_object().at("name").as_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"[2Jclear.txt", "rtltxt.exe", "two lines.txt"}));
}

TEST_F(TrainingChannels, ATrainerKilledMidStageFailsTheJobAndFreesTheQueue) {
    install("kill", {"--trainer-fault-stage", "stems"});
    wire();
    const auto started = data_of(start());
    const std::string job(started.as_object().at("id").as_string());
    const auto failed = wait_status(job, "failed");
    ASSERT_TRUE(failed.as_object().contains("error"));
    EXPECT_FALSE(failed.as_object().at("error").as_string().empty());
    std::string stems_status;
    for (const auto& s : failed.as_object().at("stages").as_array())
        if (s.as_object().at("name").as_string() == "stems")
            stems_status = std::string(s.as_object().at("status").as_string());
    EXPECT_EQ(stems_status, "failed");
    // Nothing holds the GPU or the queue any more: the coordinator takes a new hold.
    EXPECT_TRUE(quarn_test::eventually([&] { return !training_held(); }));
    auto hold = rt.sync([c = *queue->coord] { return c.begin_training(); });
    ASSERT_TRUE(hold) << hold.error().display();
    ASSERT_TRUE(rt.sync([h = *hold] { return h.release(); }));
    // And the failed job can be resumed (the trainer is started again by the resume).
    const auto resumed = data_of(call("training:resume", arg(job)));
    EXPECT_EQ(resumed.as_object().at("status"), json(R"("running")"));
    EXPECT_EQ(error_of(call("training:deleteJob", arg(job))),
              "cancel the training before deleting it");
    EXPECT_EQ(data_of(call("training:cancel", arg(job))), json("null"));
    wait_status(job, "cancelled");
}

TEST_F(TrainingChannels, ACancelEndsAPollThatNeverAnswers) {
    install("hang", {"--trainer-fault-stage", "stems"});
    wire();
    const std::string job(data_of(start()).as_object().at("id").as_string());
    // The stems stage's first poll is in flight and never answered.
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            std::ifstream log(dir.path() / "trainer.log");
            std::string line;
            while (std::getline(log, line))
                if (line.starts_with("poll ") && line.find("stems") != std::string::npos)
                    return true;
            return false;
        },
        std::chrono::seconds(30)));
    // A job id that is not a text is the renderer's String() of it, which is not the running
    // job's; a deletion of no job would answer null, so there it is refused.
    for (const auto& bad : kNonTextIds) {
        EXPECT_EQ(error_of(call("training:cancel", with_value("[@]", bad.json))),
                  "that training is not running")
            << bad.json;
        EXPECT_EQ(error_of(call("training:deleteJob", with_value("[@]", bad.json))),
                  "jobId is invalid")
            << bad.json;
    }
    EXPECT_EQ(error_of(call("training:cancel", arg("no-such-job"))),
              "that training is not running");
    EXPECT_EQ(data_of(call("training:cancel", arg(job))), json("null"));
    wait_status(job, "cancelled");
    EXPECT_TRUE(quarn_test::eventually([&] { return !training_held(); }));
    EXPECT_EQ(error_of(call("training:resume", arg(job))),
              "only an interrupted or failed training can be resumed");
}

TEST_F(TrainingChannels, StartRefusalsLeaveTheSelectionAndTheReservation) {
    install("ok");
    wire();
    const auto scanned = scan(songs);
    const std::string token(
        scanned.as_object().at("data").as_object().at("folderToken").as_string());
    const std::string id(data_of(call("training:reserveName", arg("dusty-tapes")))
                             .as_object()
                             .at("trainingId")
                             .as_string());
    auto input = [&](const std::string& token_, const std::string& id_, const std::string& rest) {
        return R"([{"folderToken":")" + token_ + R"(","name":"dusty-tapes","trainingId":")" + id_ +
               R"(",)" + rest + "}]";
    };
    const std::string good_rest =
        R"("version":1,"categories":["groove"],"publicUploadAcknowledged":false,"rightsAttested":true)";
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"[]", "training input is invalid"},
        {R"(["text"])", "training input is invalid"},
        {input(
             token, id,
             R"("version":1.5,"categories":["groove"],"publicUploadAcknowledged":false,"rightsAttested":true)"),
         "training input is invalid"},
        {input(
             token, id,
             R"("version":1,"categories":["drums"],"publicUploadAcknowledged":false,"rightsAttested":true)"),
         "training input is invalid"},
        {input(token, id,
               R"("version":1,"categories":["groove"],"publicUploadAcknowledged":false)"),
         "training input is invalid"},
        {input("no-such-token", id, good_rest),
         "Pick the song folder again — the selection expired."},
        {input(token, "local-0000000000000000", good_rest),
         "Reserve the training name again — the claim expired."},
        {input(
             token, id,
             R"("version":1,"categories":["groove"],"publicUploadAcknowledged":false,"rightsAttested":false)"),
         "The training acknowledgements are required before anything runs."},
        {input(
             token, id,
             R"("version":1,"categories":[],"publicUploadAcknowledged":false,"rightsAttested":true)"),
         "choose Texture, Groove, or both"},
    };
    for (const auto& [arguments, text] : refusals)
        EXPECT_EQ(error_of(call("training:start", arguments)), text) << arguments;
    EXPECT_EQ(data_of(call("training:list")), json("[]"));
    // The same selection and reservation start the training, as an array of the eight values.
    const auto started =
        data_of(call("training:start", R"([[")" + token + R"(","dusty-tapes",")" + id +
                                           R"(",1,["groove"],false,true,null]])"));
    std::vector<std::string> stages;
    for (const auto& s : started.as_object().at("stages").as_array())
        stages.emplace_back(s.as_object().at("name").as_string());
    EXPECT_EQ(stages, (std::vector<std::string>{"scan", "stems", "tag", "dataset", "train-groove",
                                                "export", "register"}));
    // Both were consumed.
    EXPECT_EQ(error_of(call("training:start", input(token, id, good_rest))),
              "Pick the song folder again — the selection expired.");
    wait_status(std::string(started.as_object().at("id").as_string()), "saved");
    EXPECT_EQ(error_of(call("training:retryUpload",
                            arg(std::string(started.as_object().at("id").as_string())))),
              "only a training awaiting upload can retry its upload");
    EXPECT_EQ(error_of(call("training:retryUpload", arg("tj-none"))),
              "unknown training job tj-none");
    // With no training running, a job id that is not a text names no job.
    for (const auto& bad : kNonTextIds)
        for (const char* channel : {"training:resume", "training:retryUpload"})
            EXPECT_EQ(error_of(call(channel, with_value("[@]", bad.json))),
                      "unknown training job " + std::string(bad.text))
                << channel << " " << bad.json;
}

TEST_F(TrainingChannels, ACommunityClaimTokenStaysOutOfTheJobsDocument) {
    ScopedEnv base("QUARN_TRAININGS_BASE", "https://127.0.0.1:9/trainings");
    auto service = std::make_shared<ReservingService>();
    training->parts.remote = service;
    install("never-finish", {"--trainer-fault-stage", "stems"});
    wire();
    EXPECT_EQ(data_of(call("training:visibility")), json(R"("community")"));
    EXPECT_EQ(error_of(call("training:reserveName", arg("dusty-tapes"))),
              "training categories is invalid");
    const auto started = data_of(start());
    ASSERT_EQ(service->paths, (std::vector<std::string>{"reserve.php"}));
    EXPECT_EQ(started.as_object().at("visibility"), json(R"("community")"));
    EXPECT_EQ(started.as_object().at("trainingId"), json(R"("tr-0011223344556677")"));
    const std::string job(started.as_object().at("id").as_string());
    // The token is in the secret store, one entry for the training, and nowhere in the file.
    auto kept = secrets->get(quarn_training::claim_secret::entry_name("tr-0011223344556677"));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, ReservingService::kToken);
    ASSERT_TRUE(quarn_test::eventually([&] { return fs::exists(scratch() / "jobs.json"); }));
    const std::string text = quarn_test::read_file(scratch() / "jobs.json");
    EXPECT_EQ(text.find(ReservingService::kToken), std::string::npos);
    EXPECT_NE(text.find(job), std::string::npos);
    EXPECT_EQ((fs::status(scratch() / "jobs.json").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(data_of(call("training:cancel", arg(job))), json("null"));
    wait_status(job, "cancelled");
    // Deleting the job forgets its token.
    EXPECT_EQ(data_of(call("training:deleteJob", arg(job))), json("null"));
    auto gone = secrets->get(quarn_training::claim_secret::entry_name("tr-0011223344556677"));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

} // namespace

} // namespace training_jobs_test
