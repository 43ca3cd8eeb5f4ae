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

// The host an address counts towards in the LAN listener's shares: its IPv4 /24 or its IPv6
// /64 (keeping the zone), taken after `unmapped`. One machine can hold any number of addresses of
// the subnet it is on (aliases in the /24 a router hands out, any interface identifier of its
// /64), so a share kept per address alone is sidestepped by taking more; this block is the
// smallest one such a machine fills without a router's help.
boost::asio::ip::address host_of(const boost::asio::ip::address& address) noexcept;

} // namespace quarn_pair::net
