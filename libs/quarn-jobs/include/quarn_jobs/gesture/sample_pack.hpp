#pragma once
// Finishing "media:sample-pack" once the user picked the parent folder: one pack run per data
// folder, every loop queued as an ordinary take, the pack built from the loops that finished.
#include "quarn_jobs/sample_pack.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn_jobs::gesture::sample_pack {

using quarn_jobs::sample_pack::PackPlan;

// The finish over explicit services: `failed` "the generation queue is not wired in this Core"
// without the queue or the library, `ok` null without a picked folder, "a sample pack is already
// being made" while the data folder has a run, else the run's reply.
boost::asio::awaitable<quarn_json::Value>
finish_with(std::shared_ptr<quarn_core::wiring::host::QueueHost> queue,
            std::shared_ptr<quarn_library::service::Library> library,
            std::filesystem::path data_dir, PackPlan plan, std::vector<std::string> paths,
            quarn_jobs::sample_pack::Pause pause = quarn_jobs::sample_pack::timer_pause());

// The same with a taker of the caller's (tests drive the run through their own loops).
boost::asio::awaitable<quarn_json::Value>
finish_taker(std::shared_ptr<quarn_jobs::sample_pack::LoopTaker> taker,
             std::filesystem::path data_dir, PackPlan plan, std::vector<std::string> paths,
             quarn_jobs::sample_pack::Pause pause = quarn_jobs::sample_pack::timer_pause());

// The reply of a finished run: `ok` with the result record, or `failed` with the run's text
// ("every loop failed (loop 1: ...)" names the lowest failed loop).
quarn_json::Value reply_of(const std::expected<quarn_jobs::sample_pack::PackRun,
                                               quarn_jobs::sample_pack::PackRunError>& outcome);

} // namespace quarn_jobs::gesture::sample_pack
