#pragma once
// Starting many short-lived probes of one program cheaply. A probe program links some sixty shared
// libraries, and on two cores their dynamic linking and mapping were most of a short probe's
// processor time; a series of kills starts hundreds. So the test starts the program once as a
// server (the first time it starts one of its probes), and each probe is a fork of that server:
// a real process of its own, killed and waited for as before, that begins where a fresh start of
// the program would, in main with its arguments. The server does nothing but wait for requests
// and fork, on one thread; the probes have the environment the test had when it started the
// server.
//
// Probe side: probe_server::serve_if_asked first in main. Test side: probe_server::start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quarn_test::probe_server {

inline constexpr std::string_view kServeFlag = "--serve-probes";
// The server's socket as the test hands it over, and where every probe finds its two pipes.
inline constexpr int kSocket = 3;
inline constexpr int kFirstPipe = 3;
inline constexpr int kPipes = 2;

namespace detail {

inline void write_int(int fd, int value) {
    const char* p = reinterpret_cast<const char*>(&value);
    for (std::size_t done = 0; done < sizeof value;) {
        const ssize_t n = ::write(fd, p + done, sizeof value - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The next int on `fd`; `fallback` when the writer closed first.
inline int read_int(int fd, int fallback) {
    int value = 0;
    char* p = reinterpret_cast<char*>(&value);
    for (std::size_t done = 0; done < sizeof value;) {
        const ssize_t n = ::read(fd, p + done, sizeof value - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fallback;
        done += static_cast<std::size_t>(n);
    }
    return value;
}

// A request: the probe's arguments, each ended by a NUL, with its pipes and a status pipe's write
// end attached.
inline constexpr std::size_t kFds = kPipes + 1;

// A message over `size` bytes at `data`, with room for a request's descriptors.
struct Message {
    Message(char* data, std::size_t size) : io{data, size} {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFds)] = {};
    iovec io;
    msghdr header{};

    // Descriptors to send with the bytes.
    void attach(const int* fds, std::size_t count) {
        header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    // The `count` descriptors received with the bytes; false when they are not all there.
    bool attached(int* fds, std::size_t count) const {
        const cmsghdr* c = CMSG_FIRSTHDR(&header);
        if (c == nullptr || c->cmsg_type != SCM_RIGHTS ||
            c->cmsg_len != CMSG_LEN(sizeof(int) * count))
            return false;
        std::memcpy(fds, CMSG_DATA(c), sizeof(int) * count);
        return true;
    }
};

// A started probe's pid with the handle the test kills it by.
inline bool send_handle(int fd, pid_t pid, int handle) {
    Message message(reinterpret_cast<char*>(&pid), sizeof pid);
    message.attach(&handle, 1);
    ssize_t sent;
    while ((sent = ::sendmsg(fd, &message.header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof pid);
}

// In the forked probe: the request's pipes at kFirstPipe.., its arguments as main's.
inline void become_probe(const std::array<int, kFds>& fds, const char* blob, std::size_t size,
                         int& argc, char**& argv) {
    std::array<int, kPipes> high{};
    for (int i = 0; i < kPipes; ++i) {
        high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 32);
        ::close(fds[i]);
    }
    ::close(fds[kPipes]);
    for (int i = 0; i < kPipes; ++i) {
        ::dup2(high[i], kFirstPipe + i);
        ::close(high[i]);
    }
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    for (std::size_t at = 0; at < size;) {
        const std::size_t end = std::string_view(blob + at, size - at).find('\0');
        if (end == std::string_view::npos) break;
        args.emplace_back(blob + at, end);
        at += end + 1;
    }
    for (auto& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = pointers.data();
}

} // namespace detail

// First in a probe program's main. Started as a server (kServeFlag, its socket at kSocket), it
// serves until the test closes the socket and then exits; in each probe it forks it returns with
// that probe's arguments. Started any other way it returns at once.
inline void serve_if_asked(int& argc, char**& argv) {
    if (argc != 2 || std::string_view(argv[1]) != kServeFlag) return;
    const int sock = ::fcntl(kSocket, F_DUPFD_CLOEXEC, 32);
    ::close(kSocket);
    sigset_t child_ended, before;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_ended, &before);
    const int ended = ::signalfd(-1, &child_ended, SFD_CLOEXEC);
    if (sock < 0 || ended < 0) std::_Exit(1);
    std::map<pid_t, int> status_pipe; // per running probe: where its wait status goes
    std::vector<char> blob(1 << 16);
    bool open = true;
    while (open) {
        pollfd watched[2] = {{ended, POLLIN, 0}, {sock, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        if (watched[0].revents != 0) {
            signalfd_siginfo info{};
            (void)!::read(ended, &info, sizeof info);
            int status = 0;
            for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
                if (const auto it = status_pipe.find(pid); it != status_pipe.end()) {
                    detail::write_int(it->second, status);
                    ::close(it->second);
                    status_pipe.erase(it);
                }
        }
        if (watched[1].revents == 0) continue;
        std::array<int, detail::kFds> fds{};
        detail::Message message(blob.data(), blob.size());
        const ssize_t n = ::recvmsg(sock, &message.header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false; // the test is gone
            continue;
        }
        if (!message.attached(fds.data(), fds.size())) std::_Exit(1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ended);
            ::close(sock);
            for (const auto& [other, fd] : status_pipe)
                ::close(fd);
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            detail::become_probe(fds, blob.data(), static_cast<std::size_t>(n), argc, argv);
            return;
        }
        for (int i = 0; i < kPipes; ++i)
            ::close(fds[i]);
        // The probe is this process's to reap, so its pid may name another process once it has
        // ended: the test kills it through a handle of that one process, taken before any reap.
        const int handle = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (pid > 0 && handle < 0) ::kill(pid, SIGKILL); // reaped below, its status unasked
        if (handle < 0 || !detail::send_handle(fds[kPipes], pid, handle)) {
            ::close(fds[kPipes]);
        } else {
            status_pipe[pid] = fds[kPipes];
        }
        if (handle >= 0) ::close(handle);
    }
    // Probes the test did not wait for end with it.
    for (const auto& [pid, fd] : status_pipe)
        ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    std::_Exit(0);
}

namespace detail {

// The server of one probe program, started by the test, ended when the test ends.
class Server {
public:
    explicit Server(const std::string& program) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], kSocket);
        std::string path = program, flag(kServeFlag);
        char* argv[] = {path.data(), flag.data(), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        if (pid_ > 0)
            sock_ = pair[0];
        else
            ::close(pair[0]);
    }
    ~Server() {
        if (sock_ >= 0) ::close(sock_);
        if (pid_ > 0)
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A probe with `args` (the program first) and `pipes` at kFirstPipe..: its pid, or -1; the
    // test's end of its status channel in `status`, the handle to kill it by in `handle`.
    pid_t start(const std::vector<std::string>& args, const std::array<int, kPipes>& pipes,
                int& status, int& handle) {
        status = handle = -1;
        if (sock_ < 0) return -1;
        int back[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, back) != 0) return -1;
        std::string blob;
        for (const auto& a : args)
            blob.append(a).push_back('\0');
        const std::array<int, kFds> fds{pipes[0], pipes[1], back[1]};
        Message message(blob.data(), blob.size());
        message.attach(fds.data(), fds.size());
        ssize_t sent;
        while ((sent = ::sendmsg(sock_, &message.header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        ::close(back[1]);
        pid_t pid = -1;
        Message reply(reinterpret_cast<char*>(&pid), sizeof pid);
        ssize_t got = -1;
        if (sent >= 0)
            while ((got = ::recvmsg(back[0], &reply.header, MSG_CMSG_CLOEXEC)) < 0 &&
                   errno == EINTR) {
            }
        if (got != static_cast<ssize_t>(sizeof pid) || pid <= 0 || !reply.attached(&handle, 1)) {
            handle = -1;
            ::close(back[0]);
            return -1;
        }
        status = back[0];
        return pid;
    }

private:
    pid_t pid_ = -1;
    int sock_ = -1;
};

inline Server& server_of(const std::string& program) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Server>> servers;
    std::lock_guard lock(mutex);
    auto& server = servers[program];
    if (!server) server = std::make_unique<Server>(program);
    return *server;
}

} // namespace detail

// A started probe: its pid, the channel its wait status comes on and the handle it is killed by.
class Started {
public:
    Started() = default;
    Started(pid_t pid, int status, int handle) : pid_(pid), status_(status), handle_(handle) {}
    ~Started() {
        if (pid_ > 0) {
            kill();
            (void)wait();
        }
    }
    Started(Started&& o) noexcept : pid_(o.pid_), status_(o.status_), handle_(o.handle_) {
        o.pid_ = o.status_ = o.handle_ = -1;
    }
    Started& operator=(Started&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(status_, o.status_);
        std::swap(handle_, o.handle_);
        return *this;
    }

    bool started() const { return pid_ > 0; }
    void kill() const {
        if (pid_ > 0) (void)::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0);
    }

    // The wait status, once; an exit with 255 when the server went first.
    int wait() {
        int status = 255 << 8;
        if (pid_ > 0) {
            status = detail::read_int(status_, 255 << 8);
            ::close(status_);
            ::close(handle_);
            pid_ = status_ = handle_ = -1;
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int handle_ = -1;
};

// Starts a probe of the program args[0] with `pipes` at kFirstPipe..; the test keeps its ends.
inline Started start(const std::vector<std::string>& args, const std::array<int, kPipes>& pipes) {
    int status = -1, handle = -1;
    const pid_t pid = detail::server_of(args.at(0)).start(args, pipes, status, handle);
    return pid > 0 ? Started(pid, status, handle) : Started();
}

} // namespace quarn_test::probe_server
