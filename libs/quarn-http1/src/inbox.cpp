#include "quarn_http1/inbox.hpp"

namespace quarn_http1 {

bool reached(const Reader& reader, Phase phase) noexcept {
    return static_cast<int>(reader.phase()) >= static_cast<int>(phase);
}

bool Inbox::feed(Reader& reader, Phase phase) {
    while (!reached(reader, phase) && !received_.empty()) {
        const auto taken = reader.feed(received_);
        if (reader.error()) return false;
        received_.erase(0, taken);
        if (taken == 0) break;
    }
    return reached(reader, phase);
}

} // namespace quarn_http1
