#pragma once
// Running the real program in a test: each run under its own xvfb-run and D-Bus session, with
// shell lines that start it, wait for a condition, hand it a page probe and stop it.
#include "probe_answer.hpp"
#include "support.hpp"
#include "x_session.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn_desktop_test {

namespace fs = std::filesystem;

inline const std::string kExe = QUARN_DESKTOP_EXE;

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs a shell script inside xvfb-run + dbus-run-session with $Q naming the program.
inline Outcome session(const std::string& script, const fs::path& dir) {
    const fs::path file = dir / "script.sh";
    std::ofstream(file) << "set -u\nQ=" << kExe << "\n" << script;
    const fs::path err = dir / "stderr.txt";
    const std::string cmd = "HOME=" + dir.string() +
                            " XDG_CONFIG_HOME=" + (dir / "config").string() +
                            x_server(120, dir / "xauthority") + "dbus-run-session -- bash " +
                            file.string() + " 2>" + err.string() + " >/dev/null";
    Outcome r;
    r.status = run_with_display(cmd);
    r.err = slurp(err);
    return r;
}

// Shell lines that start the program with `args` in the background ($pid) and wait at most
// `tenths` tenths of a second for the shell condition `ready`.
inline std::string start_until(const std::string& args, const std::string& ready, int tenths) {
    // Bounded by the clock, not by a count of rounds: on a loaded machine a round that runs a
    // program takes far longer than its 0.1 s pause, and the session's own time-out would end
    // the test before the program could be stopped and its answer read.
    return "$Q " + args + " & pid=$!\nend=$(( $(date +%s%N) / 1000000 + " +
           std::to_string(tenths * 100) +
           " ))\nwhile [ $(( $(date +%s%N) / 1000000 )) -lt $end ]; do " + ready +
           " && break; sleep 0.1; done\n";
}

// The shell condition "the file exists".
inline std::string present(const fs::path& file) {
    return "[ -f " + file.string() + " ]";
}

// The shell condition "the program's standard error has logged `text`".
inline std::string logged(const fs::path& dir, const std::string& text) {
    return "grep -q '" + text + "' " + (dir / "stderr.txt").string();
}

// Shell lines that stop the program started by `start_until`, writing its exit status to `rc`
// when one is named.
inline std::string stop(const fs::path& rc = {}) {
    return "kill -TERM $pid; wait $pid" +
           (rc.empty() ? std::string() : "; echo $? > " + rc.string()) + "\n";
}

// The shell line that hands the program the page probe "probe.js" of `dir`; its answer is
// written to "probe.json" there.
inline std::string probe_env(const fs::path& dir) {
    return "export VEXLO_TEST_PROBE_SCRIPT=" + (dir / "probe.js").string() +
           " VEXLO_TEST_PROBE_OUT=" + (dir / "probe.json").string() + "\n";
}

} // namespace quarn_desktop_test
