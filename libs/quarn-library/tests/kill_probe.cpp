// Runs one change of a track library in a process of its own and kills itself with SIGKILL when
// the change reaches a named point, so tests can check what the next start makes of the folder.
//
//   quarn_library_kill_probe <tracks root> <point>[#n] save
//   quarn_library_kill_probe <tracks root> <point>[#n] delete <track id>
//   quarn_library_kill_probe <tracks root> <point>[#n] empty-trash
//   quarn_library_kill_probe <tracks root> <point>[#n] open
//
// "#n" picks the n-th time the point is reached (the first by default). Exit status 0 when the
// change ended without reaching it, 2 on a usage or set-up error, 1 when the change failed.
#include "support.hpp"

#include "quarn_library/provenance.hpp"
#include "quarn_storage/crash_point.hpp"

#include <signal.h>

#include <charconv>
#include <cstdio>

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using error::Unit;

std::string g_point;
int g_wanted = 1;
std::atomic<int> g_seen{0};

void kill_at(std::string_view point) {
    if (point == g_point && ++g_seen == g_wanted) ::kill(::getpid(), SIGKILL);
}

provenance::GenerationEvidenceInput evidence() {
    provenance::GenerationEvidenceInput e;
    e.job_id = "job-1";
    e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
    e.request = *json::parse(R"({"prompt":"p","durationSec":30,"preset":"default"})");
    e.resolved_synth_text = R"({"seed":1})";
    e.started_at = 1;
    e.finished_at = 2;
    return e;
}

error::Task<Unit> save(service::Library& library) {
    service::GeneratedTrackRequest r;
    r.prompt = "probe";
    r.preset = "default";
    r.requested_duration_sec = 30;
    const std::string wav = wav_bytes(16);
    auto facts = parse_test_wav(bytes_of(wav));
    // Named before the co_await: g++ 12 destroys a temporary of a co_await expression twice.
    service::EngineIdentity engine{"vx.quarn.engine.test", "1.0.0", "job-1"};
    auto added = co_await library.add_generated_track(std::move(r), bytes_of(wav), *facts,
                                                      std::move(engine));
    if (!added) co_return std::unexpected(std::move(added.error()));
    auto generation = co_await library.save_track_generation(added->id, evidence());
    if (!generation) co_return generation;
    co_return co_await library.save_track_sibling_output(added->id, bytes_of("preview"));
}

error::Task<Unit> empty_trash(service::Library& library) {
    auto confirm = co_await library.empty_trash_confirm();
    if (!confirm) co_return std::unexpected(std::move(confirm.error()));
    auto emptied = co_await library.empty_trash(confirm->token);
    if (!emptied) co_return std::unexpected(std::move(emptied.error()));
    co_return Unit{};
}

error::Task<Unit> open_library(service::Library& library) {
    (void)co_await library.store();
    co_return Unit{};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <tracks root> <point>[#n] <operation> [track id]\n",
                     argv[0]);
        return 2;
    }
    const std::string_view point = argv[2];
    const auto hash = point.find('#');
    g_point = std::string(point.substr(0, hash));
    if (hash != std::string_view::npos) {
        const std::string_view n = point.substr(hash + 1);
        if (std::from_chars(n.data(), n.data() + n.size(), g_wanted).ec != std::errc{}) return 2;
    }
    quarn_storage::crash_point::set_handler(&kill_at);

    auto library = service::Library::open(argv[1], std::make_shared<FakeHost>(),
                                          std::make_shared<FakeAnalysis>(),
                                          fixed_meter(-1.0, -14.0, 0.0), nullptr);
    const std::string_view operation = argv[3];
    error::Result<Unit> done = Unit{};
    if (operation == "save") {
        done = run_awaitable(save(*library));
    } else if (operation == "delete" && argc == 5) {
        done = run_awaitable(library->delete_track(argv[4]));
    } else if (operation == "empty-trash") {
        done = run_awaitable(empty_trash(*library));
    } else if (operation == "open") {
        done = run_awaitable(open_library(*library));
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().display().c_str());
        return 1;
    }
    return 0;
}
