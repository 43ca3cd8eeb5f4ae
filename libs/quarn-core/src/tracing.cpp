#include "quarn_core/tracing.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn_core::tracing {
namespace {

std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber; // guarded by g_mutex
std::atomic<bool> g_any{false};           // fast path: nothing installed

std::shared_ptr<Subscriber> current() {
    if (!g_any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_mutex);
    return g_subscriber;
}

} // namespace

bool install_global(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_mutex);
    if (g_subscriber) return false;
    g_subscriber = std::move(subscriber);
    g_any.store(g_subscriber != nullptr, std::memory_order_release);
    return true;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_mutex);
    previous_ = std::exchange(g_subscriber, std::move(subscriber));
    g_any.store(g_subscriber != nullptr, std::memory_order_release);
}

ScopedSubscriber::~ScopedSubscriber() {
    std::lock_guard lock(g_mutex);
    g_subscriber = std::move(previous_);
    g_any.store(g_subscriber != nullptr, std::memory_order_release);
}

void emit_fields(Level level, std::string_view target, std::span<const Field> fields) {
    auto subscriber = current();
    if (!subscriber) return;
    subscriber->on_event(EventView{level, target, fields});
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto subscriber = current();
    if (!subscriber) return;
    std::vector<Field> all;
    all.reserve(fields.size() + 1);
    all.push_back(Field{"message", DebugText{std::string(message)}});
    all.insert(all.end(), fields.begin(), fields.end());
    subscriber->on_event(EventView{level, target, all});
}

} // namespace quarn_core::tracing
