#pragma once
// A sample pack made through the generation queue over quarn-media's plan and pack builder
// (`quarn_pipeline_builtins::sample_pack`): the loop taker that queues and watches one loop take,
// the run that queues every loop, waits for them and builds the pack from those that finished,
// the run's outcome, and the table of runs by data folder.
#include "quarn_contract/sample_pack.hpp"
#include "quarn_json/value.hpp"
#include "quarn_pipeline_builtins/sample_pack.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_library::service {
class Library;
}
namespace quarn_core::wiring::host {
class QueueHost;
}
namespace quarn_contract::generation_queue {
struct QueueDocument;
}

namespace quarn_jobs::sample_pack::outcome {

struct LoopFailure {
    std::string message;
    std::size_t index = 0; // the loop number, from 1
    std::uint32_t seed = 0;
    bool operator==(const LoopFailure&) const = default;
};

struct PackRun {
    quarn_pipeline_builtins::sample_pack::SamplePack pack;
    std::vector<std::uint32_t> seeds;  // of the loops in the pack, in loop order
    std::vector<LoopFailure> failures; // in loop order
};

class PackRunError {
public:
    struct Preflight {
        std::string text;
    };
    struct Stopped {};
    struct AllFailed {
        std::vector<LoopFailure> failures;
    };
    struct Build {
        std::string text;
    };
    // The queue had no room for every loop of the pack; nothing was queued.
    struct NoRoom {
        std::size_t needed = 0;
        std::size_t room = 0;
    };
    using Variant = std::variant<Preflight, Stopped, AllFailed, Build, NoRoom>;

    PackRunError(Variant v) : v_(std::move(v)) {}
    const Variant& get() const noexcept { return v_; }
    // The refusal or build text, "the sample pack was stopped", "every loop failed", or the
    // queue's lack of room.
    std::string display() const;

private:
    Variant v_;
};

// "the generation queue has room for 3 more takes, and this pack needs 16 loops".
std::string no_room_text(std::size_t needed, std::size_t room);

} // namespace quarn_jobs::sample_pack::outcome

namespace quarn_jobs::sample_pack {

using outcome::LoopFailure;
using outcome::PackRun;
using outcome::PackRunError;
using quarn_pipeline_builtins::sample_pack::plan::PackPlan;

// Set by "media:sample-pack-cancel", read by the running pack; never cleared.
class PackCancel {
public:
    PackCancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    bool is_cancelled() const noexcept { return flag_->load(); }
    void cancel() const noexcept { flag_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct LoopPoll {
    enum class State : std::uint8_t { Running, Done, Failed };
    State state = State::Running;
    std::filesystem::path audio; // Done
    std::string message;         // Failed

    static LoopPoll running() { return {}; }
    static LoopPoll done(std::filesystem::path audio) {
        return {State::Done, std::move(audio), {}};
    }
    static LoopPoll failed(std::string message) { return {State::Failed, {}, std::move(message)}; }
};

// How a pack makes its loops; each operation is awaited before the next starts.
class LoopTaker {
public:
    virtual ~LoopTaker() = default;
    // The loop's queue entry id, or the refusal text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>>
    submit(quarn_json::Value request) = 0;
    virtual boost::asio::awaitable<LoopPoll> poll(std::string entry_id) = 0;
    // Removes a waiting loop or cancels the running one; errors are dropped.
    virtual boost::asio::awaitable<void> stop(std::string entry_id) = 0;
    // How many more loops the queue accepts now; none when it sets no limit. A pack that needs
    // more is refused before any loop is queued, rather than losing its last loops to the cap.
    virtual boost::asio::awaitable<std::optional<std::size_t>> room() { co_return std::nullopt; }
};

// Waits between polling passes (50 ms in the Core).
using Pause = std::function<boost::asio::awaitable<void>()>;
Pause timer_pause(std::chrono::milliseconds every = std::chrono::milliseconds(50));

// Preflight against `output`, queue every loop, poll until each settles or the pack is
// cancelled, then build the pack from the finished loops on the blocking pool.
boost::asio::awaitable<std::expected<PackRun, PackRunError>>
run_sample_pack(PackPlan plan, LoopTaker& taker, PackCancel cancel, std::filesystem::path output,
                Pause pause = timer_pause());

} // namespace quarn_jobs::sample_pack

namespace quarn_jobs::sample_pack::queue_taker {

// The takes the queue accepts besides what waits in `doc` (its pending cap less the pending).
std::size_t queue_room(const quarn_contract::generation_queue::QueueDocument& doc);

// Loops as ordinary takes of the generation queue; finished takes are found in the library.
class QueueLoopTaker final : public LoopTaker {
public:
    QueueLoopTaker(std::shared_ptr<quarn_core::wiring::host::QueueHost> queue,
                   std::shared_ptr<quarn_library::service::Library> library)
        : queue_(std::move(queue)), library_(std::move(library)) {}

    boost::asio::awaitable<std::expected<std::string, std::string>>
    submit(quarn_json::Value request) override;
    boost::asio::awaitable<LoopPoll> poll(std::string entry_id) override;
    boost::asio::awaitable<void> stop(std::string entry_id) override;
    boost::asio::awaitable<std::optional<std::size_t>> room() override;

private:
    std::shared_ptr<quarn_core::wiring::host::QueueHost> queue_;
    std::shared_ptr<quarn_library::service::Library> library_;
};

} // namespace quarn_jobs::sample_pack::queue_taker

namespace quarn_jobs::sample_pack_channels {

using sample_pack::PackCancel;
using sample_pack::PackRun;

// The process-wide table of pack runs by data folder, each operation under one lock.
// A new cancel flag when no pack of this data folder runs (it is then running), else none.
std::optional<PackCancel> start_run(const std::filesystem::path& data_dir);
// Ends the run; a built pack's folder becomes the data folder's last folder.
void end_run(const std::filesystem::path& data_dir,
             std::optional<std::filesystem::path> pack_folder);
bool is_running(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> last_folder(const std::filesystem::path& data_dir);
// Sets the running pack's cancel flag; whether one runs.
bool cancel_run(const std::filesystem::path& data_dir);

// The reply record of a built pack, with "partialNote" when loops failed.
quarn_contract::sample_pack::SamplePackResult result_of(const PackRun& run);

} // namespace quarn_jobs::sample_pack_channels
