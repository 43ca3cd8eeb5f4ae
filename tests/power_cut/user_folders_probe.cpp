// The exports into a folder of the user's, each in a process of its own, for the kill and
// power-cut test of those writers (user_folders_test.cpp), which has it die at a step or at a byte
// of its choosing.
//
//   quarn_user_folders_cut_probe <root> setup
//   quarn_user_folders_cut_probe <root> <out> <writer> <version> <kill at> <byte limit>
//
// "setup" makes the profile under <root>/data once (two takes, three stem sets, two personas) and
// the sample pack's loop takes under <root>/takes, keeps their ids in <root>/ids, and ends. The
// other form opens that profile, tells "ready", waits for a byte (or the end) on file descriptor 4
// and runs one export of <writer> into the folder <out> through the gesture's own planner and
// finish (the sample pack through its finish with a loop taker of its own), the version choosing
// what is exported:
//   stems     "stems:export" of the first take's set 1 or 2 into <out>
//   track     "track:export" as WAV of the first or second take to <out>/Mix.wav
//   zip       "track:export" as a stems archive of the first or second take to <out>/Stems.zip
//   persona   "personas:export" of the first or second persona to <out>/Voice.quarn-persona
//   handoff   "track:export" as a hand-off folder of the first take into <out>
//   pack      "media:sample-pack" of four loops into <out>
// It dies with SIGKILL right after step <kill at> (0: never), the steps being the syncs and the
// crash points reached, or at its first write that takes a file past <byte limit> bytes (0: no
// limit), through SIGXFSZ.
//
// Facts, one line each on file descriptor 3, in the order they happened:
//   ready                          the profile is open
//   exporting <version>            the export began
//   answered <0|1> <reply>         the export replied (1: ok), its reply as JSON text
//   steps <n>                      the steps the export took
//   synced-file, synced-folder     what reached the device under <out> (quarn_test/power_cut)
#include "disk_stems.hpp"
#include "support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/seams.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"
#include "quarn_core/wiring/identity.hpp"
#include "quarn_jobs/gesture/sample_pack.hpp"
#include "quarn_jobs/sample_pack.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_test/power_cut.hpp"

#include "quarn_contract/persona_request.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;
namespace gesture = quarn_core::wiring::gesture;
namespace seams = quarn_core::host::seams;
using namespace quarn_library;
using namespace quarn_library::testing;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "quarn_user_folders_cut_probe: %s\n", why.c_str());
    std::_Exit(1);
}

std::shared_ptr<service::Library> open_library(const fs::path& root) {
    fs::create_directories(root / "data" / "tracks");
    return service::Library::open(root / "data" / "tracks", std::make_shared<FakeHost>(),
                                  std::make_shared<FakeAnalysis>(), fixed_meter(-1.0, -14.0, 0.0),
                                  nullptr);
}

fs::path track_folder(const std::shared_ptr<service::Library>& library, const std::string& id) {
    auto record = run_awaitable(library->known(id));
    if (!record) die("no track " + id);
    auto storage = run_awaitable(library->authorized_storage(*record));
    if (!storage) die("no folder for " + id);
    return storage->storage.folder();
}

std::string take(const std::shared_ptr<service::Library>& library, const std::string& prompt,
                 std::uint32_t frames, std::int16_t sample) {
    const std::string wav = wav_bytes(frames, 48000, 2, sample);
    const auto bytes = bytes_of(wav);
    auto facts = quarn_media::wav::parse_wav(wav);
    if (!facts) die("take facts");
    service::GeneratedTrackRequest request;
    request.prompt = prompt;
    request.requested_duration_sec = static_cast<double>(frames) / 48000;
    auto saved = run_awaitable(library->add_generated_track(request, bytes, *facts, {}));
    if (!saved) die("take: " + saved.error().display());
    return saved->id;
}

// A stem set of four stems of growing sizes, each of its own samples, so that a byte limit can
// fall in any one of them.
void stem_set(const fs::path& track, const std::string& track_id, const std::string& set_id,
              std::int16_t base, std::int64_t created_at) {
    const fs::path folder = track / "stems" / set_id;
    fs::create_directories(folder);
    quarn_stems::promote::StemSetRecordV1 record;
    record.id = set_id;
    record.track_id = track_id;
    record.created_at = created_at;
    std::uint32_t frames = 1500;
    std::int16_t sample = base;
    for (const std::string role : {"vocals", "drums", "bass", "other"}) {
        quarn_stems::promote::StemFileRecord file;
        file.role = *quarn_stems::promote::stem_role_from_str("stem." + role);
        file.file = role + ".wav";
        quarn_test::write_file(folder / file.file, wav_bytes(frames, 48000, 2, sample));
        record.files.push_back(file);
        frames += 1500;
        sample = static_cast<std::int16_t>(sample + 7);
    }
    quarn_test::write_file(folder / "set.v1.json",
                           quarn_json::to_string(quarn_stems::promote::stem_set_value(record)));
}

std::string persona(const std::shared_ptr<service::Library>& library, const std::string& track,
                    const std::string& name) {
    quarn_contract::persona_request::PersonaCreateRequest request;
    request.name = name;
    request.track_id = track;
    request.recipe.engine = "ace-step";
    request.recipe.prompt = "voice of " + name;
    auto made = run_awaitable(library->create_persona_from_take(request));
    if (!made) die("persona: " + made.error().display());
    return made->id;
}

void setup(const fs::path& root) {
    auto library = open_library(root);
    const std::string a = take(library, "dusty funk drums", 24000, 1200);
    const std::string b = take(library, "glass harp", 18000, -900);
    stem_set(track_folder(library, a), a, "s1", 300, 1);
    stem_set(track_folder(library, a), a, "s2", -400, 2);
    stem_set(track_folder(library, b), b, "s3", 500, 3);
    const std::string p1 = persona(library, a, "Lead voice");
    const std::string p2 = persona(library, b, "Second voice");
    fs::create_directories(root / "takes");
    for (int i = 1; i <= 4; ++i) {
        namespace wav = quarn_test::wav;
        // A quiet saw wave of 2.5 s at 48 kHz, of its own pitch per loop.
        const auto frames = static_cast<std::uint32_t>(2.5 * 48000);
        const std::string bytes = wav::file(
            {wav::kPcm, 2, 48000, 16}, wav::frames<std::int16_t>(frames, 2, [i](std::uint64_t n) {
                return static_cast<std::int16_t>((n % (400 + 40 * i)) * 20 - 4000);
            }));
        quarn_test::write_file(root / "takes" / ("loop-" + std::to_string(i) + ".wav"), bytes);
    }
    quarn_test::write_file(root / "ids", a + "\n" + b + "\n" + p1 + "\n" + p2 + "\n");
}

// Each loop is done at its first poll, its take one of the loop takes made at setup.
class ReadyLoops final : public quarn_jobs::sample_pack::LoopTaker {
public:
    explicit ReadyLoops(fs::path takes) : takes_(std::move(takes)) {}
    boost::asio::awaitable<std::expected<std::string, std::string>>
    submit(quarn_json::Value) override {
        co_return "loop-" + std::to_string(++next_);
    }
    boost::asio::awaitable<quarn_jobs::sample_pack::LoopPoll> poll(std::string id) override {
        co_return quarn_jobs::sample_pack::LoopPoll::done(takes_ / (id + ".wav"));
    }
    boost::asio::awaitable<void> stop(std::string) override { co_return; }

private:
    fs::path takes_;
    int next_ = 0;
};

quarn_json::Value plan_and_finish(const gesture::Ctx& ctx, const std::string& channel,
                                  quarn_json::Array args, std::vector<std::string> paths) {
    auto planned = run_awaitable(gesture::dialogs::plan(ctx, channel, std::move(args)));
    if (const auto* reply = planned.as_reply()) return reply->reply;
    const auto* dialog =
        std::get_if<gesture::channels::Work::Dialog>(&planned.as_gesture()->work.value);
    if (!dialog) die(channel + " planned no dialog");
    return run_awaitable(gesture::dialogs::finish(ctx, dialog->work, std::move(paths)));
}

// The page's export options: a target, and the bits of a WAV.
quarn_json::Value format(std::string_view name) {
    quarn_json::Object options;
    options["format"] = quarn_json::String(name);
    if (name == "wav") options["bits"] = 16;
    return quarn_json::Value(std::move(options));
}

quarn_json::Value run_export(const fs::path& root, const fs::path& out, const gesture::Ctx& ctx,
                             std::string_view writer, int version,
                             const std::vector<std::string>& ids) {
    const std::string& track = ids.at(version == 1 ? 0 : 1);
    if (writer == "stems")
        return plan_and_finish(
            ctx, "stems:export",
            {quarn_json::String(ids.at(0)), quarn_json::String(version == 1 ? "s1" : "s2")},
            {out.string()});
    if (writer == "track")
        return plan_and_finish(ctx, "track:export", {quarn_json::String(track), format("wav")},
                               {(out / "Mix.wav").string()});
    if (writer == "zip")
        return plan_and_finish(ctx, "track:export", {quarn_json::String(track), format("stems")},
                               {(out / "Stems.zip").string()});
    if (writer == "persona")
        return plan_and_finish(ctx, "personas:export",
                               {quarn_json::String(ids.at(version == 1 ? 2 : 3))},
                               {(out / "Voice.quarn-persona").string()});
    if (writer == "handoff")
        return plan_and_finish(ctx, "track:export",
                               {quarn_json::String(ids.at(0)), format("handoff")}, {out.string()});
    if (writer == "pack") {
        quarn_contract::sample_pack::SamplePackRequest request;
        request.prompt = "lo-fi keys";
        request.key = "D";
        request.bpm = 120;
        request.bars = 1;
        request.count = 4;
        request.name = "Dusty Keys";
        request.preset = "lofi";
        request.seed = 100;
        auto no_wait = []() -> boost::asio::awaitable<void> {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
        };
        return run_awaitable(quarn_jobs::gesture::sample_pack::finish_taker(
            std::make_shared<ReadyLoops>(root / "takes"), root / "data",
            quarn_jobs::sample_pack::PackPlan(request), {out.string()}, no_wait));
    }
    die("no writer " + std::string(writer));
}

void xfsz(int) {
    ::kill(::getpid(), SIGKILL);
}

} // namespace

int main(int argc, char** argv) {
    quarn_test::probe_server::serve_if_asked(argc, argv);
    if (argc == 3 && std::string_view(argv[2]) == "setup") {
        setup(argv[1]);
        std::_Exit(0);
    }
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <root> setup | <root> <out> <writer> <version> <kill at> <bytes>\n",
                     argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path out = argv[2];
    const std::string_view writer = argv[3];
    const int version = std::atoi(argv[4]);
    const auto kill_at = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    const auto limit = static_cast<rlim_t>(std::strtoull(argv[6], nullptr, 10));
    cut::probe::watch(out, kill_at);

    std::vector<std::string> ids;
    {
        std::ifstream in(root / "ids");
        for (std::string line; std::getline(in, line);)
            ids.push_back(line);
    }
    if (ids.size() != 4) die("no setup under " + root.string());
    auto library = open_library(root);
    boost::asio::io_context io;
    auto deps = quarn_core::wiring::deps::SliceDeps::create(
        root / "data", quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        quarn_core::events::EventBus(), io.get_executor());
    auto handle = std::make_shared<quarn_core::host::TrackLibrary>();
    handle->library = library;
    handle->processors = quarn_core::host::slots::make_slot<seams::ProcessorHost>();
    handle->stems = quarn_core::host::slots::make_slot<seams::StemService>();
    handle->training =
        quarn_core::host::slots::make_slot<quarn_training::service::TrainingService>();
    handle->proofs =
        quarn_core::host::slots::make_slot<quarn_core::host::proof::CompatibilityProofs>();
    handle->runtime = quarn_core::host::slots::make_slot<quarn_core::host::GenerationSide>();
    (void)handle->stems->offer(std::make_shared<quarn_wiring_test::dialogs::DiskStems>(library));
    deps.track_library = handle;
    const auto ctx = gesture::Ctx::make(deps, gesture::system_clock());

    cut::probe::tell("ready");
    cut::probe::wait_for_go();
    if (limit > 0) {
        std::signal(SIGXFSZ, xfsz);
        rlimit bytes{limit, RLIM_INFINITY};
        ::getrlimit(RLIMIT_FSIZE, &bytes);
        bytes.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &bytes) != 0) die("setrlimit");
    }
    cut::probe::count_steps();
    cut::probe::tell("exporting " + std::to_string(version));
    const auto reply = run_export(root, out, ctx, writer, version, ids);
    const bool ok = reply.is_object() && reply.as_object().contains("ok") &&
                    reply.as_object().at("ok") == quarn_json::Value(true);
    cut::probe::tell(std::string("answered ") + (ok ? "1 " : "0 ") + quarn_json::to_string(reply));
    unsigned steps = 0;
    {
        std::lock_guard lock(cut::probe::state().mutex);
        steps = cut::probe::state().steps;
    }
    cut::probe::tell("steps " + std::to_string(steps));
    // Ends as a kill would, with nothing shut down.
    std::_Exit(0);
}
