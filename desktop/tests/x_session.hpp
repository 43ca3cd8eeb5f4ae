#pragma once
// A private X server for one run of the real program. xvfb-run picks a free display and waits for
// the server's word that it listens; the run's first step still checks that the display answers
// before anything is started on it. Had the server gone, or not yet been listening, the program
// would fail with "cannot open display" and the test would report that as the program's fault.
// Such a run exits with `kNoDisplay` and is made once more on a fresh server.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace quarn_desktop_test {

inline constexpr int kNoDisplay = 97;

// The words that run a command under a new X server: `timeout <seconds> xvfb-run ... sh -c <wait>`,
// followed by the command. The X authority file goes to `auth` when given: xvfb-run's own
// temporary folder for it could fail to clean up under load.
inline std::string x_server(int timeout_s, const std::filesystem::path& auth = {}) {
    return " timeout " + std::to_string(timeout_s) + " xvfb-run -a" +
           (auth.empty() ? std::string() : " -f " + auth.string()) +
           " sh -c 'end=$(( $(date +%s) + 30 ));"
           " until xdotool getdisplaygeometry >/dev/null 2>&1; do"
           " if [ $(date +%s) -ge $end ]; then"
           " echo \"the X server of this run does not answer on $DISPLAY\" >&2;"
           " ls -la /tmp/.X11-unix >&2; exit " +
           std::to_string(kNoDisplay) + "; fi; sleep 0.1; done; exec \"$@\"' x-ready ";
}

// Runs `command` (built with `x_server`) through the shell; once more when its X server never
// answered. Returns what `std::system` returns.
inline int run_with_display(const std::string& command) {
    int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoDisplay) {
        std::cerr << "note: the run's X server did not answer; running once more on a new one\n";
        status = std::system(command.c_str());
    }
    return status;
}

} // namespace quarn_desktop_test
