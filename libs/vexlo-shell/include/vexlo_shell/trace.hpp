#pragma once
// The process's structured log events. Shell and desktop code emit events here; once the Core
// composition installs a sink (its log layer over the Core log), every event reaches the Core
// log. Before that, and without a sink, events go nowhere: the shell's own standard-error lines
// are written by the callers themselves.
#include "quarn_json/value.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo_shell::trace {

enum class Level { Debug, Info, Warn, Error };

using Fields = std::vector<std::pair<std::string, quarn_json::Value>>;

class Sink {
public:
    virtual ~Sink() = default;
    virtual void event(Level level, std::string_view target, std::string_view message,
                       const Fields& fields) = 0;
};

// Installs the process-wide sink once; false (and nothing changes) when one is already installed.
bool install(std::shared_ptr<Sink> sink);
bool installed();

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Error, target, message, std::move(fields));
}

namespace testing {
// Removes the installed sink (tests only: a process installs once).
void uninstall();
} // namespace testing

} // namespace vexlo_shell::trace
