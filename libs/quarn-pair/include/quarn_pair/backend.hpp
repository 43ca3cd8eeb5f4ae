#pragma once
// The pairing library as the Core reaches it: opening the service, loading the identity and
// starting the LAN listener behind the Core's `PairingBackend` interface.
#include "quarn_core/pair_lan.hpp"

#include <memory>

namespace quarn_pair::backend {

// `allow_loopback` admits loopback addresses for the bind address, the peers and the pairing
// link: for tests only; the desktop passes false.
std::shared_ptr<quarn_core::pair_lan::PairingBackend> make_backend(bool allow_loopback = false);

} // namespace quarn_pair::backend
