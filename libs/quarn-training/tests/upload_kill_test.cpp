// The upload flow killed with SIGKILL in the middle of a part, in a process of its own
// (tests/upload_probe.cpp), then started again over the same "jobs.json": the second start
// sends only the part that was in flight and those after it, and the job goes live.
#include "quarn_json/reader.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_training_test/trainings_stub.hpp"
#include "quarn_training_test/upload_support.hpp"

#include "net/test_pki.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace upload_kill_test {
namespace {

using namespace quarn_training;
using namespace quarn_training::testing;
using namespace quarn_contract::training;
using quarn_test::run_awaitable;

constexpr const char* kTrainingId = "tr-00000000000000c3";
constexpr const char* kToken = "kill-probe-claim-0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kMiB8 = 8 * 1024 * 1024;

quarn_test::OwnChild start_probe(const std::vector<std::string>& args) {
    std::vector<std::string> all{QUARN_TRAINING_UPLOAD_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    return quarn_test::OwnChild(pid);
}

TEST(TrainingUploadKill, ARunKilledMidPartResumesAtThatPartOnTheNextStart) {
    quarn_test::TempDir dir;
    TrainingsStub stub;
    stub.add_training(kTrainingId, kToken, 3);
    stub.set_status(kTrainingId, "live"); // reviewed as soon as it is committed
    const fs::path jobs_json = dir.path() / "jobs.json";
    {
        auto jobs = run_awaitable(StoreJobs::open(jobs_json));
        jobs->add(community_job(dir.path() / "scratch", "job-1", kTrainingId,
                                {{TrainingCategory::Texture, "texture.safetensors",
                                  quarn_test::pattern_bytes(2 * kMiB8 + 5, 4)},
                                 {TrainingCategory::Groove, "groove.safetensors", "grv"}}));
        run_awaitable(jobs->save());
    }
    const fs::path ca = dir.path() / "ca.pem";
    {
        std::ofstream out(ca);
        out << quarn_storage::testing::net::test_pki().ca_cert_pem;
    }
    const std::vector<std::string> args{
        jobs_json.string(), ca.string(), stub.base(), stub.download_base(), "job-1",
        kTrainingId,        kToken};

    // The third part is read by the service and never answered; the Core dies meanwhile.
    stub.hold_part("texture.safetensors", 2);
    {
        auto probe = start_probe(args);
        ASSERT_GT(probe.pid(), 0);
        ASSERT_TRUE(quarn_test::eventually(
            [&] {
                const auto parts = stub.seen().parts;
                return std::find(parts.begin(), parts.end(), "texture.safetensors#2") !=
                       parts.end();
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(::kill(probe.pid(), SIGKILL), 0);
        const auto status = probe.wait();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    {
        // What the killed run left: the two accepted parts, the job uploading.
        auto jobs = run_awaitable(StoreJobs::open(jobs_json));
        auto r = jobs->get_record("job-1");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->view.status, TrainingJobStatus::Uploading);
        ASSERT_TRUE(r->uploaded_parts.has_value());
        EXPECT_EQ(boost::json::serialize(*r->uploaded_parts), R"({"texture.safetensors":[0,1]})");
    }

    stub.release_holds();
    {
        auto probe = start_probe(args);
        ASSERT_GT(probe.pid(), 0);
        const auto status = probe.wait();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    EXPECT_EQ(stub.seen().parts,
              (std::vector<std::string>{"texture.safetensors#0", "texture.safetensors#1",
                                        "texture.safetensors#2", "texture.safetensors#2",
                                        "groove.safetensors#0", "metadata.json#0"}));
    EXPECT_EQ(stub.seen().commits.size(), 1u);

    auto jobs = run_awaitable(StoreJobs::open(jobs_json));
    auto r = jobs->get_record("job-1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->view.status, TrainingJobStatus::Live);
    EXPECT_EQ(r->view.server_status, "live");
    EXPECT_TRUE(fs::exists(dir.path() / "host" / "imported" / "0-texture.safetensors"));
    EXPECT_EQ(quarn_test::read_file(jobs_json).find(kToken), std::string::npos);
}

} // namespace
} // namespace upload_kill_test
