#include "quarn_jobs/gesture/sample_pack.hpp"

#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_json/codec.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarn_jobs::gesture::sample_pack {

namespace {

namespace sp = quarn_jobs::sample_pack;
namespace channels = quarn_jobs::sample_pack_channels;

constexpr std::string_view kNoQueue = "the generation queue is not wired in this Core";

} // namespace

quarn_json::Value reply_of(const std::expected<sp::PackRun, sp::PackRunError>& outcome) {
    if (outcome) return ok(quarn_json::to_value(channels::result_of(*outcome)));
    const auto& error = outcome.error();
    if (const auto* all = std::get_if<sp::PackRunError::AllFailed>(&error.get())) {
        if (all->failures.empty()) return failed("every loop failed");
        // The failures are in loop order, so the first names the lowest loop.
        const auto& first = all->failures.front();
        return failed(fmt::format("every loop failed (loop {}: {})", first.index, first.message));
    }
    return failed(error.display());
}

boost::asio::awaitable<quarn_json::Value>
finish_taker(std::shared_ptr<sp::LoopTaker> taker, std::filesystem::path data_dir, PackPlan plan,
             std::vector<std::string> paths, sp::Pause pause) {
    if (paths.empty()) co_return ok(quarn_json::Value());
    auto cancel = channels::start_run(data_dir);
    if (!cancel) co_return failed("a sample pack is already being made");
    auto op = sp::run_sample_pack(plan, *taker, *cancel, std::filesystem::path(paths.front()),
                                  std::move(pause));
    auto outcome = co_await std::move(op);
    channels::end_run(data_dir, outcome ? std::optional(outcome->pack.folder) : std::nullopt);
    co_return reply_of(outcome);
}

boost::asio::awaitable<quarn_json::Value>
finish_with(std::shared_ptr<quarn_core::wiring::host::QueueHost> queue,
            std::shared_ptr<quarn_library::service::Library> library,
            std::filesystem::path data_dir, PackPlan plan, std::vector<std::string> paths,
            sp::Pause pause) {
    if (!queue || !library) co_return failed(kNoQueue);
    auto taker =
        std::make_shared<sp::queue_taker::QueueLoopTaker>(std::move(queue), std::move(library));
    auto op = finish_taker(std::move(taker), std::move(data_dir), std::move(plan), std::move(paths),
                           std::move(pause));
    co_return co_await std::move(op);
}

} // namespace quarn_jobs::gesture::sample_pack
