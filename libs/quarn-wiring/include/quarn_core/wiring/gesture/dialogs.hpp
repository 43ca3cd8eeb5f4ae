#pragma once
// The dialog channels: planning their native dialog and finishing with what the user picked.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs_work.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quarn_core::wiring::gesture::dialogs {

boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args);

// The picked paths are empty when the user picked nothing (or cancelled).
boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Work work,
                                                 std::vector<std::string> paths);

} // namespace quarn_core::wiring::gesture::dialogs
