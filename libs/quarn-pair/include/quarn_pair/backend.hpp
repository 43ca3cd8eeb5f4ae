#pragma once
// The pairing library as the Core reaches it: opening the service, loading the identity and
// starting the LAN listener behind the Core's `PairingBackend` interface.
#include "quarn_core/pair_lan.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_pair::backend {

// The audio file of a library track, or none.
using TrackPath =
    std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(std::string)>;

// `allow_loopback` admits loopback addresses for the bind address, the peers and the pairing
// link: for tests only; the desktop passes false. `track_path`, when given, is what the track
// media route serves; without it every track answers "no such track".
std::shared_ptr<quarn_core::pair_lan::PairingBackend> make_backend(bool allow_loopback = false,
                                                                   TrackPath track_path = {});

} // namespace quarn_pair::backend
