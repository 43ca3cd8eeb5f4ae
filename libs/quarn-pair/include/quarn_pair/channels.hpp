#pragma once
// The desktop's side of pairing: the six "pair:" channels, the Core events the service's
// notices become, and each device as the renderer sees it.
#include "quarn_pair/service.hpp"

#include "quarn_contract/envelope.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_pair::channels {

quarn_json::Value device_json(const service::types::DeviceView& device);

class DesktopChannels {
public:
    DesktopChannels(tls::TlsIdentity identity, std::vector<boost::asio::ip::address> addrs,
                    std::shared_ptr<service::PairService> service, std::uint16_t port,
                    bool allow_loopback = false);

    // None when the name is not one of the six; else the reply value or the error text.
    // May block on the devices file.
    std::optional<std::expected<quarn_json::Value, std::string>>
    call(std::string_view channel, const std::vector<quarn_json::Value>& args) const;
    quarn_json::Value devices() const;
    quarn_contract::envelope::Event notice_event(const service::types::PairNotice& notice) const;

private:
    tls::TlsIdentity identity_;
    std::vector<boost::asio::ip::address> addrs_;
    std::shared_ptr<service::PairService> service_;
    std::uint16_t port_;
    bool allow_loopback_;
};

} // namespace quarn_pair::channels
