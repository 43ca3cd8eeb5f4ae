#include "quarn_desktop_lib/updater_feed.hpp"

namespace quarn_desktop_lib::updater_feed {

quarn_json::Result<Manifest> read_manifest(std::string_view text) {
    return quarn_json::from_text<Manifest>(text);
}

} // namespace quarn_desktop_lib::updater_feed
