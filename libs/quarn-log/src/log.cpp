#include "quarn_log/log.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace quarn_log {
namespace {

std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;   // guarded by g_mutex
std::atomic<bool> g_any{false}; // fast path: nothing installed

void store_locked(std::shared_ptr<Sink> sink) {
    g_sink = std::move(sink);
    g_any.store(g_sink != nullptr, std::memory_order_release);
}

} // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace:
        return "trace";
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warn:
        return "warn";
    case Level::Error:
        return "error";
    }
    return "info";
}

bool install(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_mutex);
    if (g_sink) return false;
    store_locked(std::move(sink));
    return true;
}

std::shared_ptr<Sink> installed() {
    if (!g_any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_mutex);
    return g_sink;
}

bool enabled() noexcept {
    return g_any.load(std::memory_order_acquire);
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_mutex);
    previous_ = std::exchange(g_sink, std::move(sink));
    g_any.store(g_sink != nullptr, std::memory_order_release);
}

ScopedSink::~ScopedSink() {
    std::lock_guard lock(g_mutex);
    store_locked(std::move(previous_));
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    // Called outside the lock, so that a sink may itself log.
    if (auto sink = installed()) sink->event(level, target, message, fields);
}

void emit_with_target(Level level, std::string_view target, std::string_view message,
                      Fields fields) {
    auto sink = installed();
    if (!sink) return;
    fields.emplace_back("target", quarn_json::Value(boost::json::string_view(target)));
    sink->event(level, target, message, fields);
}

namespace {

bool field_name_char(char c) {
    return quarn_json::ascii::is_alnum(c) || c == '_';
}

void append_value(std::string& out, const quarn_json::Value& value) {
    if (const auto* text = value.if_string())
        out.append(text->data(), text->size());
    else
        out += quarn_json::to_string(value);
}

// The last field of that name, or none.
const quarn_json::Value* last_field(const Fields& fields, std::string_view name) {
    const quarn_json::Value* found = nullptr;
    for (const auto& [n, v] : fields)
        if (n == name) found = &v;
    return found;
}

} // namespace

std::string console_line(std::string_view target, std::string_view message, const Fields& fields) {
    std::string out(target);
    out += ": ";
    std::vector<std::string_view> named;
    for (std::size_t i = 0; i < message.size();) {
        if (message[i] == '{') {
            std::size_t end = i + 1;
            while (end < message.size() && field_name_char(message[end]))
                ++end;
            if (end < message.size() && message[end] == '}' && end > i + 1) {
                const std::string_view name = message.substr(i + 1, end - i - 1);
                if (const auto* value = last_field(fields, name)) {
                    append_value(out, *value);
                    named.push_back(name);
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(message[i]);
        ++i;
    }
    for (const auto& [name, value] : fields) {
        if (std::find(named.begin(), named.end(), name) != named.end()) continue;
        out += ' ';
        out += name;
        out += '=';
        append_value(out, value);
    }
    return out;
}

void ConsoleSink::event(Level, std::string_view target, std::string_view message,
                        const Fields& fields) {
    std::string line = console_line(target, message, fields);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void console(std::string_view target, std::string_view message, const Fields& fields) {
    ConsoleSink().event(Level::Info, target, message, fields);
}

void emit_or_console(Level level, std::string_view target, std::string_view message,
                     const Fields& fields) {
    if (auto sink = installed())
        sink->event(level, target, message, fields);
    else
        console(target, message, fields);
}

const quarn_json::Value* MemorySink::Event::field(std::string_view name) const {
    const quarn_json::Value* found = nullptr;
    for (const auto& [n, v] : fields)
        if (n == name) found = &v;
    return found;
}

void MemorySink::event(Level level, std::string_view target, std::string_view message,
                       const Fields& fields) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{level, std::string(target), std::string(message), fields});
    }
    changed_.notify_all();
}

std::vector<MemorySink::Event> MemorySink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<MemorySink::Event> MemorySink::with_message(std::string_view message) const {
    std::vector<Event> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.message == message) out.push_back(e);
    return out;
}

std::size_t MemorySink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_)
        if (e.message == message) ++n;
    return n;
}

bool MemorySink::wait_for(std::string_view message, std::size_t n,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_)
            if (e.message == message) ++seen;
        return seen >= n;
    });
}

} // namespace quarn_log
