#pragma once
// How the engine registry gets its drivers from the Core host: the first-generation driver (bound
// to the progress relay) and one second-generation driver per pack, made by the drivers that the
// desktop start-up wires in.
#include "quarn_core/host/core_host.hpp"

namespace quarn_core::host::drivers {

class Drivers final : public quarn_engine::registry::DriverFactory {
public:
    explicit Drivers(std::shared_ptr<CoreHost> host) : host_(std::move(host)) {}

    // A new first-generation driver over the host, offered (weakly) to the progress relay, of
    // which only the first ever offered stays bound. None without a first-generation driver.
    quarn_engine::registry::Driver ace_compat() const override;
    // A new second-generation driver for the pack over the host and its run time; none without
    // a second-generation driver.
    quarn_engine::registry::Driver engine_v2(std::string_view plugin_id) const override;
    // The second-generation request check; none without it.
    std::optional<std::string>
    v2_canonical_request_error(const quarn_json::Value& request) const override;

private:
    std::shared_ptr<CoreHost> host_;
};

} // namespace quarn_core::host::drivers
