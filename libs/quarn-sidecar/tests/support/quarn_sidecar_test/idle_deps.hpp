#pragma once
// A resource coordinator's side effects on a machine with nothing else on it: the exclusive hold
// is granted at once (or after `release` when a test holds it, or fails with a chosen error), and
// there is never an engine to stop or start.
#include "quarn_async/watch.hpp"
#include "quarn_sidecar/coordinator.hpp"

#include <optional>

namespace quarn_sidecar::testing {

class IdleDeps final : public coordinator::ResourceCoordinatorDeps {
public:
    // The next acquisitions fail with this error.
    std::optional<coordinator::DepError> acquire_error;
    // Acquisitions wait from `hold` until `release`.
    void hold() { free_.set(false); }
    void release() { free_.set(true); }

    boost::asio::awaitable<std::expected<coordinator::ExclusiveHold, coordinator::DepError>>
    acquire_exclusive() override {
        if (acquire_error) co_return std::unexpected(*acquire_error);
        auto free = free_.subscribe();
        if (!free.get()) (void)co_await free.wait_for([](bool now) { return now; });
        coordinator::ExclusiveHold hold =
            []() -> boost::asio::awaitable<std::optional<coordinator::DepError>> {
            co_return std::nullopt;
        };
        co_return hold;
    }
    boost::asio::awaitable<std::expected<bool, coordinator::DepError>> stop_engine() override {
        co_return false;
    }
    boost::asio::awaitable<std::expected<void, coordinator::DepError>> start_engine() override {
        co_return std::expected<void, coordinator::DepError>{};
    }

private:
    quarn_async::Watch<bool> free_{true};
};

} // namespace quarn_sidecar::testing
