#include "quarn_jobs/sample_pack.hpp"

#include "quarn_core/host/seams.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_library/service.hpp"
#include "quarn_queue/comparison.hpp"
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/service.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace quarn_jobs::sample_pack::outcome {

std::string PackRunError::display() const {
    if (const auto* p = std::get_if<Preflight>(&v_)) return p->text;
    if (std::holds_alternative<Stopped>(v_)) return "the sample pack was stopped";
    if (std::holds_alternative<AllFailed>(v_)) return "every loop failed";
    if (const auto* n = std::get_if<NoRoom>(&v_)) return no_room_text(n->needed, n->room);
    return std::get<Build>(v_).text;
}

std::string no_room_text(std::size_t needed, std::size_t room) {
    return fmt::format("the generation queue has room for {} more {}, and this pack needs {} loops",
                       room, room == 1 ? "take" : "takes", needed);
}

} // namespace quarn_jobs::sample_pack::outcome

namespace quarn_jobs::sample_pack {

namespace {

struct Pending {
    std::size_t index = 0;
    std::uint32_t seed = 0;
    std::string entry;
};
struct Finished {
    std::size_t index = 0;
    std::uint32_t seed = 0;
    std::filesystem::path audio;
};

} // namespace

Pause timer_pause(std::chrono::milliseconds every) {
    return [every]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, every);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

boost::asio::awaitable<std::expected<PackRun, PackRunError>>
run_sample_pack(PackPlan plan, LoopTaker& taker, PackCancel cancel, std::filesystem::path output,
                Pause pause) {
    auto seeds = plan.preflight(output);
    if (!seeds) co_return std::unexpected(PackRunError(PackRunError::Preflight{seeds.error()}));
    {
        auto op = taker.room();
        const auto room = co_await std::move(op);
        if (room && *room < seeds->size())
            co_return std::unexpected(PackRunError(PackRunError::NoRoom{seeds->size(), *room}));
    }

    // Every loop is queued before a cancel is looked at.
    std::vector<LoopFailure> failures;
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < seeds->size(); ++i) {
        const std::uint32_t seed = (*seeds)[i];
        auto op = taker.submit(plan.loop_request(seed));
        auto submitted = co_await std::move(op);
        if (submitted)
            pending.push_back(Pending{i + 1, seed, std::move(*submitted)});
        else
            failures.push_back(LoopFailure{std::move(submitted.error()), i + 1, seed});
    }

    std::vector<Finished> finished;
    while (!pending.empty()) {
        if (cancel.is_cancelled()) {
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
                auto op = taker.stop(it->entry);
                co_await std::move(op);
            }
            co_return std::unexpected(PackRunError(PackRunError::Stopped{}));
        }
        std::vector<Pending> still;
        for (auto& loop : pending) {
            auto op = taker.poll(loop.entry);
            auto polled = co_await std::move(op);
            switch (polled.state) {
            case LoopPoll::State::Running:
                still.push_back(std::move(loop));
                break;
            case LoopPoll::State::Done:
                finished.push_back(Finished{loop.index, loop.seed, std::move(polled.audio)});
                break;
            case LoopPoll::State::Failed:
                failures.push_back(LoopFailure{std::move(polled.message), loop.index, loop.seed});
                break;
            }
        }
        pending = std::move(still);
        if (!pending.empty()) {
            auto op = pause();
            co_await std::move(op);
        }
    }

    std::stable_sort(finished.begin(), finished.end(),
                     [](const Finished& a, const Finished& b) { return a.index < b.index; });
    std::stable_sort(failures.begin(), failures.end(),
                     [](const LoopFailure& a, const LoopFailure& b) { return a.index < b.index; });
    if (finished.empty())
        co_return std::unexpected(PackRunError(PackRunError::AllFailed{std::move(failures)}));
    if (cancel.is_cancelled()) co_return std::unexpected(PackRunError(PackRunError::Stopped{}));

    std::vector<std::filesystem::path> loops;
    std::vector<std::uint32_t> built_seeds;
    for (auto& f : finished) {
        loops.push_back(std::move(f.audio));
        built_seeds.push_back(f.seed);
    }
    auto request = plan.pack_request(std::move(loops));
    std::optional<std::expected<quarn_pipeline_builtins::sample_pack::SamplePack,
                                quarn_pipeline_builtins::error::BuiltinError>>
        built;
    std::optional<std::string> task_error;
    try {
        auto op = quarn_async::run_blocking([request = std::move(request), output] {
            return quarn_pipeline_builtins::sample_pack::build_sample_pack(request, output);
        });
        built.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        task_error = e.what();
    } catch (...) {
        task_error = "background task failed";
    }
    if (task_error) co_return std::unexpected(PackRunError(PackRunError::Build{*task_error}));
    if (!*built)
        co_return std::unexpected(PackRunError(PackRunError::Build{built->error().display()}));
    co_return PackRun{std::move(**built), std::move(built_seeds), std::move(failures)};
}

} // namespace quarn_jobs::sample_pack

namespace quarn_jobs::sample_pack::queue_taker {

namespace {

using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueEntryStatus;

const QueueEntry* find_entry(const quarn_contract::generation_queue::QueueDocument& doc,
                             std::string_view id) {
    for (const auto& entry : doc.entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

} // namespace

std::size_t queue_room(const quarn_contract::generation_queue::QueueDocument& doc) {
    const auto pending = static_cast<std::size_t>(
        std::count_if(doc.entries.begin(), doc.entries.end(),
                      [](const QueueEntry& e) { return e.status == QueueEntryStatus::Pending; }));
    return pending >= quarn_queue::comparison::kPendingCap
               ? 0
               : quarn_queue::comparison::kPendingCap - pending;
}

boost::asio::awaitable<std::optional<std::size_t>> QueueLoopTaker::room() {
    auto ready = co_await queue_->ready();
    // Submit reports an unready queue on every loop.
    if (!ready) co_return std::nullopt;
    const auto doc = queue_->snapshot();
    if (!doc) co_return std::nullopt;
    co_return queue_room(*doc);
}

boost::asio::awaitable<std::expected<std::string, std::string>>
QueueLoopTaker::submit(quarn_json::Value request) {
    if (auto coordinator = queue_->coordinator())
        if (auto refusal = coordinator->generation_refusal())
            co_return std::unexpected(std::move(*refusal));
    auto ready = co_await queue_->ready();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    auto service = queue_->queue_service();
    if (!service) co_return std::unexpected(std::string("the loop was not queued"));
    // The queue answers the new entry's id itself, so no search of the entry list is needed.
    auto queued = co_await service->enqueue_generation(std::move(request));
    if (!queued) co_return std::unexpected(queued.error().display());
    co_return std::move(queued->second);
}

boost::asio::awaitable<LoopPoll> QueueLoopTaker::poll(std::string entry_id) {
    auto ready = co_await queue_->ready();
    if (!ready) co_return LoopPoll::failed(std::move(ready.error()));
    const auto doc = queue_->snapshot();
    const QueueEntry* entry = doc ? find_entry(*doc, entry_id) : nullptr;
    if (!entry) co_return LoopPoll::failed("the loop left the queue");
    switch (entry->status) {
    case QueueEntryStatus::Pending:
    case QueueEntryStatus::Running:
        co_return LoopPoll::running();
    case QueueEntryStatus::Done: {
        if (!entry->job || !entry->job->result || entry->job->result->track_id.empty())
            co_return LoopPoll::failed("the loop finished without a take");
        if (!library_) co_return LoopPoll::failed("the loop finished without a take");
        auto audio = co_await library_->track_audio_file(entry->job->result->track_id);
        if (!audio) co_return LoopPoll::failed(audio.error().display());
        co_return LoopPoll::done(std::move(*audio));
    }
    case QueueEntryStatus::Failed:
    case QueueEntryStatus::Interrupted:
        if (entry->error) co_return LoopPoll::failed(entry->error->message);
        if (entry->job && entry->job->error) co_return LoopPoll::failed(entry->job->error->message);
        co_return LoopPoll::failed("the loop failed");
    case QueueEntryStatus::Cancelled:
        co_return LoopPoll::failed("the loop was stopped");
    }
    co_return LoopPoll::failed("the loop failed");
}

boost::asio::awaitable<void> QueueLoopTaker::stop(std::string entry_id) {
    auto ready = co_await queue_->ready();
    if (!ready) co_return;
    auto service = queue_->queue_service();
    const auto doc = queue_->snapshot();
    const QueueEntry* entry = doc ? find_entry(*doc, entry_id) : nullptr;
    if (!service || !entry) co_return;
    if (entry->status == QueueEntryStatus::Pending) {
        auto op = service->scheduler().remove(entry_id);
        (void)co_await std::move(op);
    } else if (entry->status == QueueEntryStatus::Running) {
        // The queue's stop of the running take also pauses it for the user's review.
        auto op = service->scheduler().cancel();
        (void)co_await std::move(op);
    }
}

} // namespace quarn_jobs::sample_pack::queue_taker

namespace quarn_jobs::sample_pack_channels {

namespace {

struct Slot {
    std::optional<std::filesystem::path> last_folder;
    std::optional<PackCancel> running;
};

std::mutex& slots_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::filesystem::path, Slot>& slots() {
    static std::map<std::filesystem::path, Slot> table;
    return table;
}

std::string text_of(const std::filesystem::path& path) {
    return quarn_storage::utf8::lossy(path.native());
}

} // namespace

std::optional<PackCancel> start_run(const std::filesystem::path& data_dir) {
    std::lock_guard lock(slots_mutex());
    auto& slot = slots()[data_dir];
    if (slot.running) return std::nullopt;
    slot.running = PackCancel();
    return slot.running;
}

void end_run(const std::filesystem::path& data_dir,
             std::optional<std::filesystem::path> pack_folder) {
    std::lock_guard lock(slots_mutex());
    auto& slot = slots()[data_dir];
    slot.running.reset();
    if (pack_folder) slot.last_folder = std::move(pack_folder);
}

bool is_running(const std::filesystem::path& data_dir) {
    std::lock_guard lock(slots_mutex());
    const auto found = slots().find(data_dir);
    return found != slots().end() && found->second.running.has_value();
}

std::optional<std::filesystem::path> last_folder(const std::filesystem::path& data_dir) {
    std::lock_guard lock(slots_mutex());
    const auto found = slots().find(data_dir);
    if (found == slots().end()) return std::nullopt;
    return found->second.last_folder;
}

bool cancel_run(const std::filesystem::path& data_dir) {
    std::lock_guard lock(slots_mutex());
    const auto found = slots().find(data_dir);
    if (found == slots().end() || !found->second.running) return false;
    found->second.running->cancel();
    return true;
}

quarn_contract::sample_pack::SamplePackResult result_of(const PackRun& run) {
    quarn_contract::sample_pack::SamplePackResult out;
    out.folder = text_of(run.pack.folder);
    out.zip = text_of(run.pack.archive);
    for (const auto& file : run.pack.files)
        out.files.push_back(text_of(file));
    out.seeds = run.seeds;
    for (const auto& f : run.failures) {
        const auto index =
            std::min<std::size_t>(f.index, std::numeric_limits<std::uint32_t>::max());
        out.failures.push_back({static_cast<std::uint32_t>(index), f.seed, f.message});
    }
    if (!run.failures.empty()) {
        const auto& first = run.failures.front();
        out.partial_note = fmt::format("built from {} of {} loops; {} failed (loop {}: {})",
                                       run.seeds.size(), run.seeds.size() + run.failures.size(),
                                       run.failures.size(), first.index, first.message);
    }
    return out;
}

} // namespace quarn_jobs::sample_pack_channels
