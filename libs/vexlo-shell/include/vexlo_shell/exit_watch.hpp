#pragma once
// The program's end on SIGTERM or SIGINT, whatever its threads are blocked on. The first signal
// asks for the orderly stop; if the process still runs `grace` later (a thread held by a file, a
// device, a full pipe or an exit step that does not end), it is ended at once, with the exit
// status 128 + the signal's number and the line "<slug>: exit: the orderly stop did not end within
// <ms> ms of <signal>; ending now" on standard error when that does not block. A second signal
// ends it at once. Nothing durable is lost by the cut: every document is replaced atomically, and
// the sidecars go with the process.
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

namespace vexlo_shell::exit_watch {

// Long enough for an orderly stop that is not held (it takes well under a second), short enough
// that a supervisor or a session that asks the program to end sees it end.
inline constexpr std::chrono::milliseconds kGrace{5000};

// Called with the signal's number on the watch's own thread; it must only ask for the stop (post
// it to a loop, write to a pipe), never wait for it.
using Ask = std::function<void(int signal)>;

// Installs the handlers of SIGTERM and SIGINT and starts the watch's thread, once per process; a
// later call only replaces the slug, the grace and the ask. The system's error when the handlers
// or the thread cannot be made (the signals then keep what they had).
std::error_code arm(std::string slug, std::chrono::milliseconds grace, Ask ask);

// Drops the ask, for an owner that is going away; a signal still ends the process `grace` later
// if nothing else ends it first.
void forget_ask();

} // namespace vexlo_shell::exit_watch
