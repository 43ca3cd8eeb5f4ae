#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread's name, so longer names are cut there
// (the full name still appears in our messages).
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace vexlo_shell::threads {

// Starts a detached thread named `name` running `body`; `stack_bytes` 0 keeps the platform's
// default. Returns the system's error when no thread could be made (`body` is then dropped).
std::error_code spawn_detached(const std::string& name, std::function<void()> body,
                               std::size_t stack_bytes = 0);

// Starts a named thread with the given stack size and waits for it. Returns the creation error,
// or nothing once the thread has ended.
std::error_code run_joined(const std::string& name, std::function<void()> body,
                           std::size_t stack_bytes);

// Names the calling thread (cut to 15 bytes).
void name_current(const std::string& name);

} // namespace vexlo_shell::threads
