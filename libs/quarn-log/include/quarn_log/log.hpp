#pragma once
// The structured log events of every library: a level, a target (the module that raised the
// event, "quarn_sidecar::supervisor"), a fixed message and named fields, handed to a `Sink`.
//
// Code that is given a sink logs through a `Log` handle; code that is not (the plug-in store,
// the trust library, the Core's front door, the shell) logs into the one process-wide sink,
// which the Core installs over its log. Without a sink, events are dropped.
//
//   quarn_log::warn("quarn_core::pair_lan", "setting unreadable", {{"error", Value(text)}});
//   log.info("quarn_sidecar::supervisor", "sidecar started", {{"id", Value(id)}});
//
// Never put tokens, keys or claim secrets into a message or a field.
#include "quarn_json/value.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);

// Ordered (name, value) pairs; how repeated names are written is the sink's choice.
using Field = std::pair<std::string, quarn_json::Value>;
using Fields = std::vector<Field>;

class Sink {
public:
    virtual ~Sink() = default;
    // Must not throw; may be called from any thread, also from inside another event's write.
    virtual void event(Level level, std::string_view target, std::string_view message,
                       const Fields& fields) = 0;
};

// ---- The process-wide sink --------------------------------------------------------------------

// Installs the process-wide sink; false (and nothing changes) when one is installed already.
bool install(std::shared_ptr<Sink> sink);
// The installed sink, or none.
std::shared_ptr<Sink> installed();
// True when a sink is installed: lets callers skip building fields nobody receives.
bool enabled() noexcept;

// Replaces the process-wide sink while it lives and puts the previous one back afterwards. For
// tests and tools; the Core itself installs once.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> previous_;
};

// Hands the event to the process-wide sink, outside any lock of this library.
void emit(Level level, std::string_view target, std::string_view message,
          const Fields& fields = {});

// The same with the target also given as the last field "target", for the modules whose lines
// have always named it there (the plug-in store, the trust library).
void emit_with_target(Level level, std::string_view target, std::string_view message,
                      Fields fields = {});

inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
    emit(Level::Error, target, message, fields);
}

// ---- The console -------------------------------------------------------------------------------

// An event as one console line, without the line feed: "<target>: <message>", where "{name}" in
// the message stands for the value of the last field of that name (a text as it is, any other
// value as JSON) and the fields the message does not name follow as " name=value". The program's
// own lines take its name as the target ("quarn: stale wevo-instance.lock: ...; taking it").
std::string console_line(std::string_view target, std::string_view message, const Fields& fields);

// Writes each event's console line to standard error with one write, so that the lines of several
// threads never mix. The level is not shown.
class ConsoleSink final : public Sink {
public:
    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields) override;
};

// The console line on standard error whatever sink is installed: for reports that must reach the
// console even once the Core log takes the process's events (the exit steps, a refused install).
void console(std::string_view target, std::string_view message, const Fields& fields = {});

// What a program says about itself: to the process-wide sink when one is installed (the Core log,
// once the Core has started), else as a console line on standard error. Events of the libraries
// stay dropped while nothing is installed; only these lines fall back to the console.
void emit_or_console(Level level, std::string_view target, std::string_view message,
                     const Fields& fields = {});

// ---- A given sink -----------------------------------------------------------------------------

// A possibly absent sink; events given to an empty Log are dropped.
class Log {
public:
    Log() = default;
    explicit Log(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields = {}) const {
        if (sink_) sink_->event(level, target, message, fields);
    }
    void debug(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Debug, target, message, fields);
    }
    void info(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Info, target, message, fields);
    }
    void warn(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Warn, target, message, fields);
    }
    void error(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Error, target, message, fields);
    }

    const std::shared_ptr<Sink>& sink() const noexcept { return sink_; }

private:
    std::shared_ptr<Sink> sink_;
};

// ---- Sinks of this library --------------------------------------------------------------------

// Drops every event.
class NullSink final : public Sink {
public:
    void event(Level, std::string_view, std::string_view, const Fields&) override {}
};

// Keeps every event (tests and diagnostics).
class MemorySink final : public Sink {
public:
    struct Event {
        Level level;
        std::string target;
        std::string message;
        Fields fields;

        // The value of the last field with this name, or none.
        const quarn_json::Value* field(std::string_view name) const;
    };

    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields) override;

    std::vector<Event> events() const;
    // Events whose message is exactly `message`.
    std::vector<Event> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const;
    // Blocks the calling thread until `count(message) >= n`, at most `limit`; true when reached.
    bool wait_for(std::string_view message, std::size_t n, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_; // guarded by mutex_
};

} // namespace quarn_log
