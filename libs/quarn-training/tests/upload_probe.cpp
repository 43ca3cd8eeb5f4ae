// Runs the upload flow once for one job in a process of its own, as the Core would after a
// start, so a test can kill it with SIGKILL in the middle of a part and start it again.
//
//   quarn_training_upload_probe <jobs.json> <CA PEM file> <service base> <download base>
//                               <job id> <training id> <claim token>
//
// The secret store is in memory, seeded with the claim token, standing for the system store,
// which outlives the process. Prints the job's status and "uploadedParts" when the run ends.
// Exit status 0 when the run ended, 1 when it failed, 2 on a usage error.
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/run.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training_test/upload_support.hpp"

#include <boost/json/serialize.hpp>

#include <cstdio>

namespace {

using namespace quarn_training;
using namespace quarn_training::testing;
namespace http = quarn_storage::http;

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s <jobs.json> <ca.pem> <base> <download base> <job id> "
                     "<training id> <claim token>\n",
                     argv[0]);
        return 2;
    }
    const fs::path jobs_json = argv[1];
    const std::string ca = quarn_storage::read_whole_file(argv[2]).value_or("");
    auto client = http::client::HttpClient::with_builder([&] {
        http::client::ClientConfig c;
        c.ca_pem = ca;
        c.env = [](std::string_view) { return std::optional<std::string>(); };
        return c;
    });
    if (!client) return 2;
    auto secrets = std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    if (!secrets->set(claim_secret::entry_name(argv[6]), argv[7])) return 2;

    auto jobs = quarn_test::run_awaitable(StoreJobs::open(jobs_json));
    auto host = std::make_shared<LoopbackHost>(*client, jobs_json.parent_path() / "host");
    auto flow = upload_flow::UploadFlow::create(upload_flow::UploadFlowDeps{
        .pipeline = jobs,
        .remote = std::make_shared<remote::HttpTrainingsService>(*client, endpoints_for(argv[3])),
        .host = host,
        .hasher = std::make_shared<quarn_storage::hash::Sha256FileHasher>(),
        .secrets = secrets,
        .poll_ms = 10,
        .download_base = std::string(argv[4])});
    auto outcome = quarn_test::run_awaitable(flow->process_inner(argv[5]));
    auto record = jobs->get_record(argv[5]);
    if (record) {
        std::printf("status=%s parts=%s imported=%zu\n",
                    std::string(quarn_json::EnumTags<quarn_contract::training::TrainingJobStatus>::
                                    tags[static_cast<std::size_t>(record->view.status)])
                        .c_str(),
                    record->uploaded_parts ? boost::json::serialize(*record->uploaded_parts).c_str()
                                           : "none",
                    host->imported().size());
    }
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().display().c_str());
        return 1;
    }
    return 0;
}
