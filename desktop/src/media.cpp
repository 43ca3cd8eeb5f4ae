#include "quarn_desktop_lib/media.hpp"

#include "vexlo_shell/media.hpp"

namespace quarn_desktop_lib::media {

std::optional<std::string> core_path(std::string_view scheme, std::string_view uri) {
    auto s = vexlo_shell::media::split(scheme, uri);
    if (!s) return std::nullopt;
    if (scheme == "quarn-track") return "/v1/media/track/" + s->first;
    if (scheme == "quarn-probe") return "/v1/media/probe/" + s->first;
    if (scheme == "quarn-stem" && s->rest.size() == 2)
        return "/v1/media/stem/" + s->first + "/" + s->rest[0] + "/" + s->rest[1];
    return std::nullopt;
}

} // namespace quarn_desktop_lib::media
