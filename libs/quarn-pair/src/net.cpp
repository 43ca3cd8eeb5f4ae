#include "quarn_pair/net.hpp"

namespace quarn_pair::net {

namespace {
bool private_v4(const boost::asio::ip::address_v4& a) noexcept {
    const auto b = a.to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}
} // namespace

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

boost::asio::ip::address host_of(const boost::asio::ip::address& address) noexcept {
    const auto a = unmapped(address);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        b[3] = 0;
        return boost::asio::ip::address_v4(b);
    }
    const auto v6 = a.to_v6();
    auto b = v6.to_bytes();
    for (std::size_t i = 8; i < b.size(); ++i)
        b[i] = 0;
    return boost::asio::ip::address_v6(b, v6.scope_id());
}

bool is_private_addr(const boost::asio::ip::address& address) noexcept {
    if (address.is_v4()) return private_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return private_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    const unsigned first = (b[0] << 8) | b[1];
    return (first & 0xFE00) == 0xFC00 || (first & 0xFFC0) == 0xFE80;
}

} // namespace quarn_pair::net
