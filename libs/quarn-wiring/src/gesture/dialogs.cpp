#include "quarn_core/wiring/gesture/dialogs.hpp"

namespace quarn_core::wiring::gesture::dialogs {

boost::asio::awaitable<Planned> plan(Ctx, std::string channel, quarn_json::Array) {
    co_return Planned::answer(coded(channel + " is not a gesture channel", "bad_request"));
}

boost::asio::awaitable<quarn_json::Value> finish(Ctx, Work, std::vector<std::string>) {
    co_return ok(nullptr);
}

} // namespace quarn_core::wiring::gesture::dialogs
