#pragma once
// What the fake sidecar is told to do, from its command line.
//
//   quarn_fake_sidecar [options] --port <port>
//
// Options (all optional):
//   --session-env NAME        variable holding the secret (default QUARN_SESSION)
//   --port-arg FLAG           the flag that precedes the port (default --port)
//   --listen-delay MS         wait before listening
//   --healthy-after MS        "/health" answers 503 until MS after the first probe
//   --health-status N         "/health" always answers status N ...
//   --health-body TEXT        ... with this body (default {"ok":true})
//   --health-delay MS         "/health" answers only MS after the request
//   --exit-before-listen N    exit with code N before listening
//   --exit-after MS           exit after MS (after listening) ...
//   --exit-code N             ... with this code (default 1)
//   --signal-after MS         kill itself with a signal after MS ...
//   --signal NAME             ... this one (SEGV, ABRT, KILL, BUS; default SEGV)
//   --ignore-sigterm          SIGTERM is ignored, with the line "fake sidecar: SIGTERM ignored"
//                             on standard error for tests that wait for it to arrive
//   --stdout TEXT, --stderr TEXT   written at start; \n, \r, \t and \\ are escapes
//   --flood BYTES             write BYTES bytes at start ...
//   --flood-stream out|err    ... to this stream (default out)
//   --flood-then-exit         exit 0 after the flood, without listening
//   --record FILE             append one JSON line per request received
//   --env-out FILE            write the arguments, the folder and the environment it sees
//   --adapters DIR            an engine's style adapter folder (listed by --ace's "/props")
//   --spawn-grandchild FILE   start a child that sleeps forever and write its pid to FILE
//   --spawn-stray FILE        start a child that ignores SIGTERM, leaves the sidecar's process
//                             group and session, sleeps forever, and write its pid to FILE
//   --route METHOD PATH STATUS BODY   a fixed answer (BODY "@file" reads the file); a PATH
//                             with a query must match the whole target, checked before the
//                             routes without one
//   --misbehave METHOD PATH MODE   a route (matched like --route) whose answer never ends:
//                             "extension" one chunk extension without end, "extensions" small
//                             chunks each with a long extension, "trailer" trailer lines
//                             without end, "drip" one body byte every --drip-every MS
//   --drip-every MS           the pace of "drip" (default 10000)
//   --exit-after-healthy MS   exit (with --exit-code) MS after the first healthy answer
//   --once FILE               the first instance creates FILE; later instances (FILE exists)
//                             skip every exit, signal and fault option ...
//   --later-listen-delay MS   ... and wait MS before listening
//   --listen-when FILE        wait until FILE exists before listening, "{port}" in it replaced
//                             by the port (a test takes the port meanwhile)
//   --gpu-fault               unless GGML_BACKEND is CPU: print a Metal error line and exit 1
//                             before listening
//   --gpu-fault-after MS      unless GGML_BACKEND is CPU: MS after the first healthy answer
//                             print the line and abort
//   --engine-v2 FILE, --v2-*  a second-generation engine (see engine_v2.hpp)
//   --ace MODES, --ace-dir DIR    speak the first-generation engine protocol (ace_engine.hpp)
//   --processor MODE, --processor-log FILE   a processor plug-in (see processor.hpp)
//   --separator MODE, --separator-*   a stem separator (see separator.hpp)
//   --trainer MODE, --trainer-*   a style trainer (see trainer.hpp)
//

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fake_sidecar {

// How a misbehaving route answers: a chunked head, then bytes until the client goes away.
enum class Misbehave { None, Extension, Extensions, Trailer, Drip };

struct Route {
    std::string method;
    std::string path;
    unsigned status = 200;
    std::string body;
    Misbehave mode = Misbehave::None;
};

struct Options {
    std::string session_env = "QUARN_SESSION";
    std::string port_arg = "--port";
    std::optional<unsigned> port;
    long listen_delay = 0;
    long healthy_after = 0;
    std::optional<unsigned> health_status;
    long health_delay = 0;
    std::string health_body = R"({"ok":true})";
    std::optional<int> exit_before_listen;
    std::optional<long> exit_after;
    int exit_code = 1;
    std::optional<long> signal_after;
    int signal = SIGSEGV;
    bool ignore_sigterm = false;
    std::string out_text;
    std::string err_text;
    std::size_t flood = 0;
    bool flood_err = false;
    bool flood_then_exit = false;
    std::string record;
    std::string env_file;
    std::string grandchild_file;
    std::string stray_file;
    std::vector<Route> routes;
    bool gpu_fault = false;
    std::optional<long> gpu_fault_after;
    std::optional<long> exit_after_healthy;
    std::string once;
    long later_listen_delay = 0;
    std::string listen_when;
    long drip_every = 10'000;
    std::string ace;     // the first-generation engine's modes (see ace_engine.hpp)
    std::string ace_dir; // its request log and hold file
    std::string models;  // a signed first-generation pack's model folder
    std::string adapters;
    std::vector<std::string> argv;
};

// Ends the process with exit code 64 and "quarn_fake_sidecar: <why>" on standard error.
[[noreturn]] void usage(const std::string& why);

// The options, or the process ends with exit code 64 and a line on standard error where an
// argument is unknown or lacks its value.
Options parse(int argc, char** argv);

} // namespace fake_sidecar
