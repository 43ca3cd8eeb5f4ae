#include "quarn_storage/crash_point.hpp"

#include <atomic>

namespace quarn_storage::crash_point {
namespace {

std::atomic<Handler> g_handler{nullptr};

} // namespace

void set_handler(Handler handler) noexcept {
    g_handler.store(handler, std::memory_order_release);
}

void reach(std::string_view point) noexcept {
    if (const Handler h = g_handler.load(std::memory_order_acquire)) h(point);
}

} // namespace quarn_storage::crash_point
