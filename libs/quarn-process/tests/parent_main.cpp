// Launches one program the way its arguments say, writes the program's process id to a file,
// waits for the program's first line of output (its word that it is ready), then ends the way
// the mode says, without stopping the program:
//
//   quarn_process_test_parent <plain|reaper|reaper-hold|at-exit> <pid-file> <program> [args...]
//
//   plain        launched with the parent-death signal; the parent then kills itself (SIGKILL)
//   reaper       launched behind a reaper; the parent then kills itself (SIGKILL)
//   reaper-hold  launched behind a reaper; the parent kills itself (SIGKILL) once its own
//                standard input ends, so that the test can first kill the reaper
//   at-exit      launched to be killed at exit (no parent-death signal); the parent returns from
//                main
#include "quarn_process/launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: quarn_process_test_parent <plain|reaper|reaper-hold|at-exit> "
                             "<pid-file> <program> [args...]\n");
        return 64;
    }
    const std::string mode = argv[1];
    const std::string pid_file = argv[2];
    quarn_process::Spec spec;
    spec.program = argv[3];
    for (int i = 4; i < argc; ++i)
        spec.args.emplace_back(argv[i]);
    spec.reaper = mode == "reaper" || mode == "reaper-hold";
    spec.die_with_parent = mode != "at-exit";
    spec.kill_at_exit = mode == "at-exit";
    spec.out = quarn_process::Stdio::pipe();
    auto launched = quarn_process::launch(spec);
    if (!launched) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().error.message().c_str());
        return 1;
    }
    { std::ofstream(pid_file + ".part") << launched->process->pid(); }
    std::rename((pid_file + ".part").c_str(), pid_file.c_str());
    char c = 0;
    while (::read(launched->out.get(), &c, 1) == 1 && c != '\n') {
    }
    if (mode == "at-exit") return 0;
    if (mode == "reaper-hold") {
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
    ::raise(SIGKILL);
}
