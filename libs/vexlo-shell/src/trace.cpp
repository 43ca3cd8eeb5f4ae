#include "vexlo_shell/trace.hpp"

#include <mutex>

namespace vexlo_shell::trace {
namespace {

std::mutex g_mutex;
std::shared_ptr<Sink> g_sink; // guarded by g_mutex

std::shared_ptr<Sink> current() {
    std::lock_guard lock(g_mutex);
    return g_sink;
}

} // namespace

bool install(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_mutex);
    if (g_sink) return false;
    g_sink = std::move(sink);
    return true;
}

bool installed() {
    return current() != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    // Called outside the lock so that a sink may itself log.
    if (auto sink = current()) sink->event(level, target, message, fields);
}

void testing::uninstall() {
    std::lock_guard lock(g_mutex);
    g_sink.reset();
}

} // namespace vexlo_shell::trace
