#pragma once
// The fake local model server as a real child process on 127.0.0.1 and ::1; killed and reaped
// when the guard goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace cloud_local_support {

class FakeLocalServer {
public:
    explicit FakeLocalServer(std::vector<std::string> options = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> argv{QUARN_FAKE_LOCAL_MODEL};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("could not start the fake local model server");
        }
        // The first line names the port; reading it waits for both listeners.
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fds[0]);
        unsigned port = 0;
        char v6[8] = {};
        if (std::sscanf(line.c_str(), "listening %u ipv6 %7s", &port, v6) != 2)
            throw std::runtime_error("fake local model server said: " + line);
        port_ = static_cast<std::uint16_t>(port);
        ipv6_ = std::string(v6) == "yes";
    }
    ~FakeLocalServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FakeLocalServer(const FakeLocalServer&) = delete;
    FakeLocalServer& operator=(const FakeLocalServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool ipv6() const { return ipv6_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ipv6_ = false;
};

} // namespace cloud_local_support
