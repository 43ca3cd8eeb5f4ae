#pragma once
// The process's structured log events: a level, a target (the module path of the code that
// raised it, "quarn_core::registry"), a message and named fields. Events go to one process-wide
// subscriber; the Core installs `log_layer::LoggerLayer` there, which writes the Core log.
//
//   tracing::warn("quarn_core::server", "refused request: host is not allowed",
//                 {{"path", std::string(path)}});
//
// Never put tokens, keys or claim secrets into a message or a field.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_core::tracing {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// An error value, recorded by its own display text.
struct ErrorText {
    std::string text;
};
// Any other value, recorded by its debug rendering.
struct DebugText {
    std::string text;
};

using FieldValue =
    std::variant<double, std::int64_t, std::uint64_t, bool, std::string, ErrorText, DebugText>;

struct Field {
    std::string_view name;
    FieldValue value;
};

// One event as the subscriber sees it. The message is the field named "message" (first).
struct EventView {
    Level level;
    std::string_view target;
    std::span<const Field> fields;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual void on_event(const EventView& event) = 0;
};

// Installs the process-wide subscriber; false when one is installed already (it stays).
bool install_global(std::shared_ptr<Subscriber> subscriber);

// Replaces the subscriber while it lives and puts the previous one back afterwards. For tests
// and tools; the Core itself installs once.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
    ~ScopedSubscriber();
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<Subscriber> previous_;
};

// Raises an event with the message as its first field "message".
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// Raises an event whose fields are given whole (the message among them, or missing).
void emit_fields(Level level, std::string_view target, std::span<const Field> fields);

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}

} // namespace quarn_core::tracing
