#include "quarn_async/once_cell.hpp"

namespace quarn_async::detail {

boost::asio::awaitable<bool> take_once_turn(std::shared_ptr<OnceTurns> turns) {
    // Decides both whether to look now and whether a queued wait is over.
    auto in_progress = [&phase = turns->phase] { return phase == OnceTurns::Phase::initialising; };
    for (;;) {
        {
            std::lock_guard lock(turns->queue->mutex);
            if (!in_progress()) {
                if (turns->phase == OnceTurns::Phase::ready) co_return true;
                turns->phase = OnceTurns::Phase::initialising;
                co_return false;
            }
        }
        // Woken when the initialiser finishes either way; then look again.
        co_await turns->queue->wait(std::make_shared<Waiter>(), in_progress);
    }
}

} // namespace quarn_async::detail
