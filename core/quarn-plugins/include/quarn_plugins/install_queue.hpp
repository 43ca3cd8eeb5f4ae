#pragma once
// The plug-in install queue: one pack install at a time.
#include <string>
#include <string_view>

namespace quarn_plugins::install_queue {

// The result of a failed install job: "install failed: " and the error's own message.
std::string install_failed_text(std::string_view message);

} // namespace quarn_plugins::install_queue
