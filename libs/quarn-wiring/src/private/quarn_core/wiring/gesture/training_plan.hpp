#pragma once
// Planning "training:scanFolder": the training service from the context (or its refusal) and the
// folder chooser whose pick the scan reads; and its finish, which hands the pick to quarn-jobs'
// folder scan.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quarn_training::service {
class TrainingService;
}

namespace quarn_core::wiring::gesture::training {

// The style training service; refused with the not-wired reply when this Core has no library,
// and with "training is not initialized" while its slot is empty. Looked at on every call, so a
// refused gesture can be planned again once the service is up.
std::expected<std::shared_ptr<quarn_training::service::TrainingService>, quarn_json::Value>
service(const Ctx& ctx);

// A folder chooser, {"title":"Choose a folder of your songs","filters":[]}, with the training
// folder work; the refusal of `service` otherwise.
Planned plan(const Ctx& ctx);

// The finish with the services of the gesture context: the library slot, then the training
// service ("training is not initialized"), then exactly one path (quarn-jobs' `scan_folder`).
boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, std::vector<std::string> paths);

} // namespace quarn_core::wiring::gesture::training
