#pragma once
// Named points between the steps of a change that spans several files or folders. A test sets a
// handler that ends the process (SIGKILL) at one of them, then checks that the next start
// converges from what the kill left. Without a handler, as outside such tests, reaching a point
// does nothing.
#include <string_view>

namespace quarn_storage::crash_point {

using Handler = void (*)(std::string_view point);

// Set it before the change starts; nullptr removes it.
void set_handler(Handler handler) noexcept;
void reach(std::string_view point) noexcept;

} // namespace quarn_storage::crash_point
