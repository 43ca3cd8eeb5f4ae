#pragma once
// Which addresses count as the local network: the pairing link offers only these, and the LAN
// listener binds and admits only these.
#include <boost/asio/ip/address.hpp>

namespace quarn_pair::net {

// RFC 1918, IPv4 link-local, IPv6 unique-local and link-local; an IPv4-mapped IPv6 address by
// its IPv4 rule.
bool is_private_addr(const boost::asio::ip::address& address) noexcept;

// An IPv4-mapped IPv6 address as its IPv4 address; any other unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept;

} // namespace quarn_pair::net
