// A Core's engine side with the real training service over one profile, booted once, as the
// desktop program starts it: the boot's training step opens "jobs.json" and takes every
// interrupted community upload up again. A test kills it with SIGKILL in the middle of a part and
// starts it again over the same profile.
//
//   quarn_host_training_probe <data dir> <CA PEM file> <training id> <claim token>
//
// The trainings service's address comes from QUARN_TRAININGS_BASE, as in any build that is not
// official; its client trusts the given authority. The secret store is in memory, seeded with
// the claim token, standing for the system store, which outlives the process. Runs until killed.
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/training.hpp"

#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/http/client.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training/remote.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <data dir> <ca.pem> <training id> <claim token>\n",
                     argv[0]);
        return 2;
    }
    const std::string ca = quarn_storage::read_whole_file(argv[2]).value_or("");
    auto client = quarn_storage::http::client::HttpClient::with_builder([&] {
        quarn_storage::http::client::ClientConfig c;
        c.ca_pem = ca;
        c.env = [](std::string_view) { return std::optional<std::string>(); };
        return c;
    });
    if (!client) return 2;
    auto secrets = std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    if (!secrets->set(quarn_training::claim_secret::entry_name(argv[3]), argv[4])) return 2;

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    quarn_core::host::options::HostOptions o;
    o.data_dir = argv[1];
    o.identity = {"1.0.0", true, true};
    o.secrets = secrets;
    o.services.training = quarn_core::host::training::service_factory(
        {.remote = std::make_shared<quarn_training::remote::HttpTrainingsService>(
             *client, quarn_storage::endpoints::Endpoints::process_env()),
         .poll_ms = std::nullopt});
    auto runtime = quarn_core::host::process::EngineRuntime::build(
        std::move(o), quarn_core::events::EventBus(), io.get_executor());
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().display().c_str());
        return 1;
    }
    boost::asio::co_spawn(io, (*runtime)->boot(), boost::asio::detached);
    io.run();
    return 0;
}
