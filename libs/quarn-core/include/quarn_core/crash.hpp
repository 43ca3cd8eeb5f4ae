#pragma once
// Panic reports. A panic is an unrecoverable fault of code on any thread: an exception that no
// one caught (std::terminate), or an exception that ended a channel handler's task. The hook
// files the first panic of the process as a crash report through the diagnostics service and
// then lets the previously installed handler run (by default it prints the panic to standard
// error).
#include "quarn_core/ports.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_core::crash {

// What is known about one panic: its payload text (none when the payload was not text) and
// where it was raised.
struct PanicInfo {
    std::optional<std::string> payload;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// Files crash reports; also supplies the diagnostics redaction applied to their text.
class CrashTarget : public ports::CrashReporter {
public:
    virtual std::string redact_text(std::string_view text) const = 0;
};

// An exception that carries the place where the code gave up; `panic()` throws it.
class Panic : public std::runtime_error {
public:
    Panic(std::string message, std::source_location where)
        : std::runtime_error(std::move(message)), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

using PanicHandler = std::function<void(const PanicInfo&)>;

// The process's panic handler chain, as a hook sees it: `set_panic_handler` puts a handler in
// place and returns the previous one. The initial handler prints to standard error.
PanicHandler set_panic_handler(PanicHandler handler);
// Runs the current panic handler for a panic (the task or thread then ends as it would anyway).
void raise_panic(const PanicInfo& info);
// The panic of an exception caught at `where` (the payload is what() for standard exceptions,
// the text of a thrown string, and none for anything else; a `Panic` keeps its own place).
PanicInfo panic_of(const std::exception_ptr& error,
                   std::source_location where = std::source_location::current());

// Points the hook at this diagnostics service (not owned: once the Core releases it, the hook
// stops reporting) and installs the hook the first time, together with a terminate handler
// that turns an uncaught exception into a panic.
void install_panic_hook(const std::shared_ptr<CrashTarget>& diagnostics);

// payload (or "non-string panic payload") + " at " + short path + ":" + line + ":" + column,
// passed through the diagnostics redaction when a diagnostics service is set.
std::string panic_message(const PanicInfo& info);
// The last three pieces of an absolute path ("/a/b/c/d/e" -> "c/d/e"); relative paths unchanged.
std::string short_source_path(std::string_view path);

namespace detail {
// Forgets that a report was filed, so that a test can check the first-report rule again.
void reset_reported_for_tests();
} // namespace detail

} // namespace quarn_core::crash
