#include "quarn_core/host/drivers.hpp"

namespace quarn_core::host::drivers {

quarn_engine::registry::Driver Drivers::ace_compat() const {
    const auto& make = host_->services().ace_compat;
    if (!make) return nullptr;
    auto provider = make(host_);
    if (provider)
        if (const auto& relay = host_->services().ace_progress) relay->bind_provider(provider);
    return provider;
}

quarn_engine::registry::Driver Drivers::engine_v2(std::string_view plugin_id) const {
    const auto& make = host_->services().engine_v2;
    if (!make) return nullptr;
    return make(std::string(plugin_id), host_, host_->executor());
}

std::optional<std::string>
Drivers::v2_canonical_request_error(const quarn_json::Value& request) const {
    const auto& check = host_->services().v2_request_check;
    if (!check) return std::nullopt;
    return check(request);
}

} // namespace quarn_core::host::drivers
