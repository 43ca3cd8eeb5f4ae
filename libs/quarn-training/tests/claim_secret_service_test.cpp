// Claim tokens against a real Secret Service: run through scripts/with-secret-service, which
// starts a private D-Bus session with a fresh gnome-keyring (QUARN_TEST_SECRET_SERVICE=real).
// The whole upload reads its token from there, and "jobs.json" never holds it.
#include "quarn_storage/secrets/secret_service.hpp"
#include "quarn_test/support.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training_test/trainings_stub.hpp"
#include "quarn_training_test/upload_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace claim_secret_service_test {
namespace {

using namespace quarn_training;
using namespace quarn_training::testing;
using namespace quarn_contract::training;
using quarn_test::run_awaitable;

bool real_service() {
    const char* m = std::getenv("QUARN_TEST_SECRET_SERVICE");
    return m != nullptr && std::string_view(m) == "real";
}

TEST(TrainingClaimSecretService, TheUploadReadsItsTokenFromTheSystemStore) {
    if (!real_service())
        GTEST_SKIP() << "no Secret Service session: run through scripts/with-secret-service";
    const std::string id = "tr-00000000000000d4";
    const std::string token = "system-store-claim-0123456789abcdef0123456789ab";
    auto secrets = std::make_shared<quarn_storage::secrets::SecretServiceStore>(
        "com.vexlovexlo.quarn.training-test");
    ASSERT_OK(run_awaitable(claim_secret::keep(secrets, id, store_keys::ClaimToken(token))));
    auto loaded = run_awaitable(claim_secret::load(secrets, id));
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE((*loaded)->matches(token));

    quarn_test::TempDir dir;
    TrainingsStub stub;
    stub.add_training(id, token, 3);
    stub.set_status(id, "live");
    auto jobs = run_awaitable(StoreJobs::open(dir.path() / "jobs.json"));
    jobs->add(community_job(dir.path() / "scratch", "job-1", id,
                            {{TrainingCategory::Texture, "texture.safetensors", "weights"}}));
    auto client = test_client();
    auto host = std::make_shared<LoopbackHost>(client, dir.path() / "host");
    auto flow = upload_flow::UploadFlow::create(upload_flow::UploadFlowDeps{
        .pipeline = jobs,
        .remote =
            std::make_shared<remote::HttpTrainingsService>(client, endpoints_for(stub.base())),
        .host = host,
        .hasher = std::make_shared<quarn_storage::hash::Sha256FileHasher>(),
        .secrets = secrets,
        .download_base = stub.download_base()});
    ASSERT_OK(run_awaitable(flow->process_inner("job-1")));
    EXPECT_EQ(jobs->get_record("job-1")->view.status, TrainingJobStatus::Live)
        << jobs->get_record("job-1")->view.stages.back().error.value_or("");
    for (const auto& c : stub.seen().claims)
        EXPECT_EQ(c, token);
    std::ifstream in(dir.path() / "jobs.json", std::ios::binary);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(file.find(token), std::string::npos);

    ASSERT_OK(run_awaitable(claim_secret::forget(secrets, id)));
    auto gone = run_awaitable(claim_secret::load(secrets, id));
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());
}

} // namespace
} // namespace claim_secret_service_test
