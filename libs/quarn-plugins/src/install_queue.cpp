#include "quarn_plugins/install_queue.hpp"

namespace quarn_plugins::install_queue {

std::string install_failed_text(std::string_view message) {
    return "install failed: " + std::string(message);
}

std::string QueueError::display() const {
    return "plugin install is already queued";
}

} // namespace quarn_plugins::install_queue
