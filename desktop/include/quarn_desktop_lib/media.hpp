#pragma once
// Which Core media route a scheme request goes to.
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop_lib::media {

// quarn-track://<id> → "/v1/media/track/<id>", quarn-probe://<kind> → "/v1/media/probe/<kind>",
// quarn-stem://<id>/<set>/<role> → "/v1/media/stem/<id>/<set>/<role>" (exactly two further
// segments); nothing otherwise. Only the first name is lower-cased; segments pass as sent.
std::optional<std::string> core_path(std::string_view scheme, std::string_view uri);

} // namespace quarn_desktop_lib::media
