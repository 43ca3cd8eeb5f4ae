// The generation queue with each take saved into the track library, in a process of its own, for
// the power-cut test (power_cut_test.cpp), which kills it with SIGKILL at a moment of its choosing.
//
//   quarn_power_cut_probe <data folder> <seed> work|check
//
// It starts the queue and the library over the folder (their start-up recovery included), tells
// what it found, then, in "work", changes both at random until it is killed: admissions, removals
// of waiting takes, deletions of saved takes and emptying of the trash, while the queue runs its
// takes and saves each into the library. "check" ends after telling what it found.
//
// In "work" it waits after its start until a byte (or the end) arrives on file descriptor 4, and
// makes no take before.
// Every fact goes to file descriptor 3, in the order it happened, one line each:
//   entry <id> <status> <prompt> <track id|-> <job id|->   the queue after the start (one each)
//   track <id> <prompt> <job id|-> <rating>                the library after the start
//   ready                                                  the start is over
//   enqueued <prompt> <entry id>                           an admission returned
//   removing <entry id> / removed <entry id>               a removal began / returned
//   start <prompt> <job id>                                the queue started a take's job
//   take <prompt> <track id>                               the library saved the take
//   done <entry id> <track id>                             the queue's document on the device
//                                                          holds the take as done
//   deleting <track id> / deleted <track id>               a deletion began / returned
//   rating <track id> <n> / rated <track id> <n>           a library edit began / returned
//   durable <document> <length>\n<bytes>                   the document now holds these bytes
//                                                          and they are on the device
// The last is told from the storage library's sync observers: a synced temporary of a watched
// document (or the document itself) gives the bytes, and a sync of its folder that began while the
// document held those bytes makes them durable once it is over. Documents: 0 the queue's, 1 the
// library's.
#include "support.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_async/run_sync.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/probe_server.hpp"
#include "quarn_test/queue_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace gq = quarn_contract::generation_queue;
using namespace quarn_library;
using namespace quarn_library::testing;
using error::Unit;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;

constexpr int kReport = 3;
constexpr int kGo = 4;
// Admissions stop while the queue holds this many entries, so the queue never prunes its history
// and every entry the test knows stays to be checked.
constexpr std::size_t kMaxEntries = 40;

std::mutex g_report_mutex;

void tell(std::string_view text) {
    std::lock_guard lock(g_report_mutex);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(kReport, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(n);
    }
}

void line(const std::string& text) {
    tell(text + "\n");
}

std::optional<std::string> read_bytes(const fs::path& p) {
    auto bytes = quarn_storage::read_whole_file(p);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The documents watched for durability and the bytes of each one's last synced temporary. The
// writes of one document come one after another, so a later temporary is a later document: its
// count orders what folder syncs on several threads make durable, whichever ends first.
struct Watched {
    fs::path path;
    std::optional<std::string> synced;
    std::uint64_t count = 0; // of the temporaries synced
    std::uint64_t told = 0;  // the count of the last bytes told durable
};
std::mutex g_watch_mutex;
std::vector<Watched> g_watched;
// Per document, the synced bytes it held (and their count) when a sync of its folder began on
// this thread. What the folder holds once the sync is over may be a later rename, which that
// sync need not cover.
struct Held {
    std::string bytes;
    std::uint64_t count = 0;
};
thread_local std::array<std::optional<Held>, 2> t_held;

const quarn_json::Value* member(const quarn_json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.get_object().find(key);
    return it == v.get_object().end() ? nullptr : &it->value();
}

std::string text_of(const quarn_json::Value* v) {
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The entries done in the queue's document on the device, each told once. A snapshot of the
// queue shows its state in memory, which may be ahead of the file: an edit saved and published
// while a take's completion waits for its own save shows that take done before any write holds
// it, and a kill then rightly finds it running.
std::set<std::string> g_told_done;

void tell_done(std::string_view document) {
    auto doc = quarn_json::parse(document);
    if (!doc) return;
    const auto* entries = member(*doc, "entries");
    if (!entries || !entries->is_array()) return;
    for (const auto& e : entries->get_array()) {
        if (text_of(member(e, "status")) != "done") continue;
        const auto* job = member(e, "job");
        const auto* result = job ? member(*job, "result") : nullptr;
        const std::string track = text_of(result ? member(*result, "trackId") : nullptr);
        const std::string id = text_of(member(e, "id"));
        if (track.empty() || id.empty() || !g_told_done.insert(id).second) continue;
        line("done " + id + " " + track);
    }
}

void observe_sync_start(const fs::path& syncing) {
    std::lock_guard lock(g_watch_mutex);
    for (std::size_t i = 0; i < g_watched.size(); ++i) {
        const auto& doc = g_watched[i];
        if (syncing != doc.path.parent_path()) continue;
        t_held.at(i).reset();
        if (!doc.synced) continue;
        auto now = read_bytes(doc.path);
        if (now && *now == *doc.synced) t_held.at(i) = Held{std::move(*now), doc.count};
    }
}

void observe_sync(const fs::path& synced) {
    std::lock_guard lock(g_watch_mutex);
    for (std::size_t i = 0; i < g_watched.size(); ++i) {
        auto& doc = g_watched[i];
        const std::string name = doc.path.filename().string();
        if (synced == doc.path || (synced.parent_path() == doc.path.parent_path() &&
                                   synced.filename().string().starts_with(name + "."))) {
            doc.synced = read_bytes(synced);
            ++doc.count;
        } else if (synced == doc.path.parent_path()) {
            auto held = std::move(t_held.at(i));
            t_held.at(i).reset();
            if (!held || held->count < doc.told) continue;
            doc.told = held->count;
            tell("durable " + std::to_string(i) + " " + std::to_string(held->bytes.size()) + "\n" +
                 held->bytes);
            if (i == 0) tell_done(held->bytes);
        }
    }
}

std::string prompt_of(const quarn_json::Value& request) {
    if (request.is_object())
        if (auto it = request.get_object().find("prompt");
            it != request.get_object().end() && it->value().is_string())
            return std::string(it->value().get_string());
    return "-";
}

using Outcome =
    std::expected<std::optional<JobState>, quarn_engine_api::provider::EngineProviderError>;

// An engine whose take is a short WAV saved straight into the library, as the Core's drivers
// save theirs: the job's id goes into the take's record. The take is made once the queue waits
// for the job, which it does after recording the job's id: a real take runs for seconds, far
// longer than that record takes. No take is made before the work begins: the queue runs its
// first take as soon as its start is over, and a take saved while the start is being told would
// land between the library's listing and the queue's document, so the two would disagree about
// a start that had none of it.
class TakeEngine final : public quarn_queue::types::QueueEngine {
public:
    TakeEngine(std::shared_ptr<service::Library> library, boost::asio::any_io_executor executor)
        : library_(std::move(library)), executor_(std::move(executor)) {}

    // Lets the takes be made.
    void begin_work() { work_->set(true); }

    std::expected<std::string, quarn_engine_api::provider::EngineProviderError>
    start(quarn_queue::types::QueueRequest request, std::optional<std::string>,
          std::optional<quarn_queue::types::QueueTarget>) override {
        const std::string job = "job-" + quarn_storage::ids::uuid_v4();
        const std::string prompt = prompt_of(request.to_value());
        auto [tx, rx] = quarn_async::oneshot<Outcome>();
        {
            std::lock_guard lock(mutex_);
            jobs_[job] =
                Job{prompt, std::move(tx),
                    std::make_shared<quarn_async::OneshotReceiver<Outcome>>(std::move(rx))};
        }
        line("start " + prompt + " " + job);
        return job;
    }
    std::optional<JobState> state(std::string_view) override { return std::nullopt; }
    boost::asio::awaitable<Outcome> settled(std::string job) override {
        std::shared_ptr<quarn_async::OneshotReceiver<Outcome>> rx;
        {
            std::lock_guard lock(mutex_);
            auto it = jobs_.find(job);
            if (it == jobs_.end()) co_return std::optional<JobState>{};
            rx = it->second.rx;
            if (it->second.tx) {
                boost::asio::co_spawn(
                    executor_,
                    save_take(library_, work_, job, it->second.prompt, std::move(*it->second.tx)),
                    boost::asio::detached);
                it->second.tx.reset();
            }
        }
        auto got = co_await rx->receive();
        if (!got) co_return std::optional<JobState>{};
        co_return std::move(*got);
    }
    boost::asio::awaitable<std::expected<void, quarn_engine_api::provider::EngineProviderError>>
    cancel(std::string) override {
        co_return std::expected<void, quarn_engine_api::provider::EngineProviderError>{};
    }

private:
    static boost::asio::awaitable<void> save_take(std::shared_ptr<service::Library> library,
                                                  std::shared_ptr<quarn_async::Watch<bool>> work,
                                                  std::string job, std::string prompt,
                                                  quarn_async::OneshotSender<Outcome> tx) {
        // Subscribed before looking, so an opening in between is seen as a change.
        auto began = work->subscribe();
        if (!began.get()) {
            const auto opened = co_await began.wait_for([](bool open) { return open; });
            if (!opened) co_return;
        }
        service::GeneratedTrackRequest r;
        r.prompt = prompt;
        r.preset = "default";
        r.requested_duration_sec = 30;
        const std::string wav = wav_bytes(64);
        auto facts = parse_test_wav(bytes_of(wav));
        service::EngineIdentity engine{"vx.quarn.engine.test", "1.0.0", job};
        auto bytes = bytes_of(wav);
        auto added = co_await library->add_generated_track(std::move(r), std::move(bytes), *facts,
                                                           std::move(engine));
        JobState state;
        if (added) {
            line("take " + prompt + " " + added->id);
            state.status = JobStatus::Done;
            state.progress = JobState::progress_from(1);
            state.result = quarn_contract::engine::JobResult{added->id, "wav", std::nullopt, {}};
        } else {
            state.status = JobStatus::Error;
            state.error =
                quarn_contract::engine::JobError{"save_failed", added.error().display(), {}};
        }
        tx.send(Outcome(std::optional<JobState>(std::move(state))));
    }

    std::shared_ptr<service::Library> library_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<quarn_async::Watch<bool>> work_ =
        std::make_shared<quarn_async::Watch<bool>>(false);
    struct Job {
        std::string prompt;
        std::optional<quarn_async::OneshotSender<Outcome>> tx; // until the take is begun
        std::shared_ptr<quarn_async::OneshotReceiver<Outcome>> rx;
    };
    std::mutex mutex_;
    std::map<std::string, Job> jobs_;
};

boost::asio::awaitable<std::optional<std::string>>
find_take(std::shared_ptr<service::Library> library, std::string job) {
    auto found = co_await library->take_of_job(std::move(job));
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

error::Task<std::vector<store::TrackRecord>> tracks(std::shared_ptr<service::Library> library) {
    auto s = co_await library->store();
    co_return co_await s->list();
}

error::Task<Unit> empty_trash(std::shared_ptr<service::Library> library) {
    auto confirm = co_await library->empty_trash_confirm();
    if (!confirm) co_return std::unexpected(std::move(confirm.error()));
    auto emptied = co_await library->empty_trash(confirm->token);
    if (!emptied) co_return std::unexpected(std::move(emptied.error()));
    co_return Unit{};
}

} // namespace

int main(int argc, char** argv) {
    quarn_test::probe_server::serve_if_asked(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <data folder> <seed> work|check\n", argv[0]);
        return 2;
    }
    const fs::path data = argv[1];
    const std::string_view mode = argv[3];
    std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    const fs::path queue_file = data / std::string(quarn_queue::store::kFileName);
    const fs::path tracks_root = data / "tracks";
    fs::create_directories(tracks_root);
    g_watched = {{queue_file, std::nullopt, 0, 0},
                 {tracks_root / "library.json", std::nullopt, 0, 0}};
    quarn_storage::atomic::testing::set_sync_start_observer(&observe_sync_start);
    quarn_storage::atomic::testing::set_sync_observer(&observe_sync);

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto executor = io.get_executor();

    auto library = service::Library::open(tracks_root, std::make_shared<FakeHost>(),
                                          std::make_shared<FakeAnalysis>(),
                                          fixed_meter(-1.0, -14.0, 0.0), nullptr);
    auto engine = std::make_shared<TakeEngine>(library, executor);
    auto queue_store = std::make_shared<quarn_queue::store::FileQueueStore>(
        queue_file, std::make_shared<quarn_test::OpenQueueRules>());
    quarn_queue::scheduler::GenerationQueueScheduler::Parts parts;
    parts.find_take = [library](std::string job) { return find_take(library, std::move(job)); };
    quarn_queue::scheduler::GenerationQueueScheduler queue(queue_store, engine, std::move(parts));
    auto first = quarn_async::run_sync(executor, [&] { return queue.init(); });
    if (!first) {
        std::fprintf(stderr, "queue: %s\n", first.error().display().c_str());
        std::_Exit(1);
    }
    auto found = quarn_async::run_sync(executor, [&] { return tracks(library); });
    if (!found) {
        std::fprintf(stderr, "library: %s\n", found.error().display().c_str());
        std::_Exit(1);
    }
    // What the start found.
    {
        auto doc = queue.document();
        for (const auto& e : doc ? doc->entries : std::vector<gq::QueueEntry>{}) {
            const auto tag = quarn_json::to_string(quarn_json::to_value(e.status));
            std::string status(tag.substr(1, tag.size() - 2));
            const std::string track =
                e.job && e.job->result ? e.job->result->track_id : std::string("-");
            line("entry " + e.id + " " + status + " " + prompt_of(e.request.to_value()) + " " +
                 track + " " + e.job_id.value_or("-"));
        }
    }
    for (const auto& t : *found)
        line("track " + t.id + " " + (t.prompt.empty() ? "-" : t.prompt) + " " +
             t.generation_job_id.value_or("-") + " " +
             std::to_string(static_cast<int>(t.rating.value())));
    line("ready");
    if (mode != "work") std::_Exit(0);
    // The test checks what the start told, then lets the work begin, the takes with it.
    char go = 0;
    while (::read(kGo, &go, 1) < 0 && errno == EINTR) {
    }
    engine->begin_work();

    // The user resumes after reviewing what recovery paused.
    if (first->paused) (void)quarn_async::run_sync(executor, [&] { return queue.resume(); });
    for (int i = 0; i < 400; ++i) {
        const unsigned pick = random() % 10;
        if (pick < 5) {
            auto doc = queue.document();
            if (doc && doc->entries.size() >= kMaxEntries) continue;
            const std::string prompt = "p" + std::string(argv[2]) + "-" + std::to_string(i);
            quarn_json::Object request;
            request["prompt"] = prompt;
            request["durationSec"] = 30;
            request["preset"] = "default";
            gq::QueueInsert insert{std::nullopt, std::nullopt, quarn_json::Value(request)};
            auto added =
                quarn_async::run_sync(executor, [&] { return queue.enqueue_with_id(insert); });
            if (added) line("enqueued " + prompt + " " + added->second);
        } else if (pick < 7) {
            auto doc = queue.document();
            if (!doc) continue;
            std::optional<std::string> waiting;
            for (const auto& e : doc->entries)
                if (e.status == gq::QueueEntryStatus::Pending) waiting = e.id;
            if (!waiting) continue;
            line("removing " + *waiting);
            auto removed = quarn_async::run_sync(executor, [&] { return queue.remove(*waiting); });
            if (removed) line("removed " + *waiting);
        } else {
            auto all = quarn_async::run_sync(executor, [&] { return tracks(library); });
            if (!all || all->empty()) continue;
            const auto& victim = (*all)[random() % all->size()];
            const std::string id = victim.id;
            if (pick == 9) {
                const auto rating = static_cast<std::int8_t>(1 + random() % 5);
                const std::string told = id + " " + std::to_string(rating);
                line("rating " + told);
                auto rated = quarn_async::run_sync(executor,
                                                   [&] { return library->rate_track(id, rating); });
                if (rated) line("rated " + told);
                continue;
            }
            line("deleting " + id);
            if (pick == 7) {
                auto deleted =
                    quarn_async::run_sync(executor, [&] { return library->delete_track(id); });
                if (deleted) line("deleted " + id);
            } else {
                auto trashed =
                    quarn_async::run_sync(executor, [&] { return library->trash_track(id); });
                if (!trashed) continue;
                auto emptied =
                    quarn_async::run_sync(executor, [&] { return empty_trash(library); });
                if (emptied) line("deleted " + id);
            }
        }
    }
    // Not killed: it ends as a kill would, with nothing shut down.
    std::_Exit(0);
}
