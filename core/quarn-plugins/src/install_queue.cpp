#include "quarn_plugins/install_queue.hpp"

namespace quarn_plugins::install_queue {

std::string install_failed_text(std::string_view message) {
    return "install failed: " + std::string(message);
}

} // namespace quarn_plugins::install_queue
