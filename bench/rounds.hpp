#pragma once
// Figures beside their anchors in interleaved rounds: each round runs every contender once, in the
// same order, so that a change of load on the shared machine falls on all of them alike. Prints
// every round, the median of each contender and each one's ratio to the anchor (the last
// contender), with the goal line when there is one (the first contender's median at most `goal`
// times its anchor's). QUARN_BENCH_ROUNDS sets the number of rounds
// (5 at least, 7 by default).
#include "goal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace rounds {

// Runs a program with no input and its output discarded (or the stream `kept`, its standard
// output unless named, sent to `output`); true when it exited with 0.
inline bool run_quiet(std::vector<std::string> args, const char* output = "/dev/null",
                      int kept = STDOUT_FILENO) {
    const int other = kept == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, kept, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, other, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline int count() {
    const char* text = std::getenv("QUARN_BENCH_ROUNDS");
    const int asked = text ? std::atoi(text) : 7;
    return std::max(asked, 5);
}

// CPU milliseconds (user and system) of this process and of its children that were waited for.
inline double cpu_ms() {
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One contender: its column title and one run of its work, false when it failed. A run that
// times itself returns its milliseconds through `ms` (for work whose set-up is not to count);
// otherwise the whole call is timed.
// `versus` names the contender it is compared with; when no contender names one, each is
// compared with the last.
struct Contender {
    std::string name;
    std::function<bool(std::optional<double>& ms)> once;
    std::optional<std::size_t> versus = std::nullopt;
};

// The medians in milliseconds, in the contenders' order; none when a run failed.
inline std::optional<std::vector<double>> compare(const std::string& title,
                                                  std::vector<Contender> contenders,
                                                  std::optional<double> goal = std::nullopt,
                                                  const std::string& goal_text = "") {
    const int n = count();
    std::printf("== rounds: %s (%d rounds, interleaved)\n%-8s", title.c_str(), n, "");
    for (const auto& c : contenders)
        std::printf(" %14s", c.name.c_str());
    std::printf("\n");
    std::vector<std::vector<double>> times(contenders.size());
    std::vector<std::vector<double>> cpu(contenders.size());
    for (int r = 0; r < n; ++r) {
        std::printf("round %-2d", r + 1);
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            std::optional<double> own;
            const double cpu_before = cpu_ms();
            const auto started = std::chrono::steady_clock::now();
            const bool ok = contenders[i].once(own);
            if (!own) cpu[i].push_back(cpu_ms() - cpu_before);
            const double ms = own ? *own
                                  : std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
            if (!ok) {
                std::printf(" %14s\n", "FAILED");
                return std::nullopt;
            }
            times[i].push_back(ms);
            std::printf(" %11.2f ms", ms);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::vector<double> medians;
    std::printf("median  ");
    for (const auto& t : times) {
        medians.push_back(median(t));
        std::printf(" %11.2f ms", medians.back());
    }
    std::printf("\n");
    // On a shared machine the wall time carries the others' load; the CPU time much less so.
    std::printf("cpu     ");
    for (const auto& t : cpu)
        if (t.empty())
            std::printf(" %14s", "-");
        else
            std::printf(" %11.2f ms", median(t));
    std::printf("\n");
    const bool paired = std::any_of(contenders.begin(), contenders.end(),
                                    [](const Contender& c) { return c.versus.has_value(); });
    const std::size_t last = contenders.size() - 1;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        const std::optional<std::size_t> other =
            paired ? contenders[i].versus : (i < last ? std::optional(last) : std::nullopt);
        if (!other) continue;
        std::printf("%s / %s: %.3f", contenders[i].name.c_str(), contenders[*other].name.c_str(),
                    medians[*other] > 0 ? medians[i] / medians[*other] : 0.0);
        if (!cpu[i].empty() && !cpu[*other].empty() && median(cpu[*other]) > 0)
            std::printf(" (cpu %.3f)", median(cpu[i]) / median(cpu[*other]));
        std::printf("\n");
    }
    const std::size_t anchor = contenders.front().versus.value_or(last);
    if (goal)
        goal::ratio(contenders.front().name, medians.front(), contenders[anchor].name,
                    medians[anchor], "ms", goal::Bound::AtMost, *goal, goal_text);
    std::fflush(stdout);
    return medians;
}

// The first two medians of a comparison (a contender and its anchor); none when a run failed.
inline std::optional<std::pair<double, double>>
first_two(const std::optional<std::vector<double>>& medians) {
    if (!medians || medians->size() < 2) return std::nullopt;
    return std::pair{(*medians)[0], (*medians)[1]};
}

} // namespace rounds
