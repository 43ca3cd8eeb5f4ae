// The Core killed with SIGKILL in the middle of a community training's upload part, in a process
// of its own (tests/training_resume_probe.cpp), then started again over the same profile: the
// second start's boot takes the upload up at the part that was in flight, sends the rest and
// commits, and the claim token never reaches "jobs.json".
#include "quarn_test/process.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_training_test/trainings_stub.hpp"
#include "quarn_training_test/upload_support.hpp"

#include "net/test_pki.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

extern char** environ;

namespace training_resume_kill_test {
namespace {

using namespace quarn_training;
using namespace quarn_training::testing;
using namespace quarn_contract::training;
using quarn_test::run_awaitable;

constexpr const char* kTrainingId = "tr-00000000000000d4";
constexpr const char* kToken = "core-probe-claim-0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kMiB8 = 8 * 1024 * 1024;

// The probe with QUARN_TRAININGS_BASE set to the stub for it alone.
quarn_test::OwnChild start_core(const std::vector<std::string>& args, const std::string& base) {
    std::vector<std::string> all{QUARN_HOST_TRAINING_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("QUARN_TRAININGS_BASE=") &&
            !entry.starts_with("QUARN_OFFICIAL_BUILD=") && !entry.starts_with("QUARN_DATA_DIR=") &&
            !entry.starts_with("QUARN_PLUGINS_DIR="))
            env_text.emplace_back(entry);
    }
    env_text.push_back("QUARN_TRAININGS_BASE=" + base);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    return quarn_test::OwnChild(pid);
}

bool saw_part(const TrainingsStub& stub, const std::string& part, std::size_t times = 1) {
    const auto parts = stub.seen().parts;
    return static_cast<std::size_t>(std::count(parts.begin(), parts.end(), part)) >= times;
}

TEST(TrainingResumeKill, TheNextStartResumesTheUploadAtThePartInFlight) {
    quarn_test::TempDir dir;
    const fs::path data = dir.path() / "profile";
    const fs::path jobs_json = data / "training" / "jobs.json";
    fs::create_directories(jobs_json.parent_path());
    TrainingsStub stub;
    stub.add_training(kTrainingId, kToken, 3);
    {
        auto jobs = run_awaitable(StoreJobs::open(jobs_json));
        auto job = community_job(data / "training" / kTrainingId, "tj-resume", kTrainingId,
                                 {{TrainingCategory::Texture, "texture.safetensors",
                                   quarn_test::pattern_bytes(2 * kMiB8 + 5, 7)}});
        // A run that ended awaiting its upload, as the pipeline leaves a finished community job.
        job.view.status = TrainingJobStatus::AwaitingUpload;
        jobs->add(std::move(job));
        run_awaitable(jobs->save());
    }
    const fs::path ca = dir.path() / "ca.pem";
    std::ofstream(ca) << quarn_storage::testing::net::test_pki().ca_cert_pem;
    const std::vector<std::string> args{data.string(), ca.string(), kTrainingId, kToken};

    // The third part is read by the service and never answered; the Core dies meanwhile.
    stub.hold_part("texture.safetensors", 2);
    {
        auto core = start_core(args, stub.base());
        ASSERT_GT(core.pid(), 0);
        ASSERT_TRUE(quarn_test::eventually([&] { return saw_part(stub, "texture.safetensors#2"); },
                                           std::chrono::seconds(60)));
        ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
        const auto status = core.wait();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    {
        auto jobs = run_awaitable(StoreJobs::open(jobs_json));
        auto r = jobs->get_record("tj-resume");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->view.status, TrainingJobStatus::Uploading);
        ASSERT_TRUE(r->uploaded_parts.has_value());
        EXPECT_EQ(boost::json::serialize(*r->uploaded_parts), R"({"texture.safetensors":[0,1]})");
    }

    stub.release_holds();
    {
        auto core = start_core(args, stub.base());
        ASSERT_GT(core.pid(), 0);
        ASSERT_TRUE(quarn_test::eventually([&] { return stub.seen().commits.size() == 1; },
                                           std::chrono::seconds(60)));
        ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
        (void)core.wait();
    }
    // Only the part in flight and those after it were sent again.
    EXPECT_EQ(stub.seen().parts,
              (std::vector<std::string>{"texture.safetensors#0", "texture.safetensors#1",
                                        "texture.safetensors#2", "texture.safetensors#2",
                                        "metadata.json#0"}));
    EXPECT_EQ(quarn_test::read_file(jobs_json).find(kToken), std::string::npos);
}

} // namespace
} // namespace training_resume_kill_test
