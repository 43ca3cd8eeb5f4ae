#pragma once
// The bridge program (or the Core harness) as a real child process: its standard input written
// by the test, its standard output read line by line, its standard error collected, its
// environment given in full. And a small HTTP/1.1 client over real sockets for the HTTP
// transport.
#include "quarn_test/loopback.hpp"
#include "quarn_test/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mcp_test {

using Env = std::map<std::string, std::string>;

// The test's own environment without the bridge's variables, plus `extra`.
inline std::vector<std::string> environment(const Env& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (name.starts_with("QUARN_")) continue;
        if (extra.count(name)) continue;
        out.push_back(entry);
    }
    for (const auto& [k, v] : extra)
        out.push_back(k + "=" + v);
    return out;
}

class Child {
public:
    Child(const std::vector<std::string>& argv, const Env& env) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        auto vars = environment(env);
        std::vector<char*> envp;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);
        in_ = in[1];
        out_ = out[0];
        err_thread_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                err_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~Child() {
        close_input();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (err_thread_.joinable()) err_thread_.join();
        ::close(out_);
    }

    void write(std::string_view bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("the child's input is closed");
            done += static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The next line of standard output, without its line feed; none at its end (or after a
    // bound only a hung child reaches).
    std::optional<std::string> read_line(std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto lf = out_buffer_.find('\n'); lf != std::string::npos) {
                std::string line = out_buffer_.substr(0, lf);
                out_buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            out_buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Everything left on standard output until the child closes it.
    std::string rest_of_output() {
        std::string all = std::move(out_buffer_);
        out_buffer_.clear();
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    std::string error_text() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    // Waits until standard error holds `text`.
    bool error_contains(std::string_view text) {
        return quarn_test::eventually([&] { return error_text().find(text) != std::string::npos; });
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 for a signal.
    int wait() {
        if (status_) return *status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (err_thread_.joinable()) err_thread_.join();
        return *status_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string out_buffer_;
    std::mutex mutex_;
    std::string err_;
    std::thread err_thread_;
    std::optional<int> status_;
};

struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// One connection to 127.0.0.1:port, for one or more requests.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port) : port_(port) {
        fd_ = quarn_test::connect_loopback(port);
        if (fd_ < 0) throw std::runtime_error("connect");
    }
    ~HttpConnection() { ::close(fd_); }

    void send_raw(std::string_view bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return; // the server may close early (413): the answer still reads
            done += static_cast<std::size_t>(n);
        }
    }

    HttpAnswer request(std::string_view method, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
        std::string text = std::string(method) + " " + std::string(path) +
                           " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
        for (const auto& [n, v] : headers)
            text += n + ": " + v + "\r\n";
        text += "\r\n";
        text += body;
        send_raw(text);
        return read_answer();
    }

    HttpAnswer read_answer() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) throw std::runtime_error("no answer");
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        HttpAnswer a;
        a.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
        std::size_t at = head.find("\r\n");
        std::size_t length = 0;
        while (at != std::string::npos) {
            const auto next = head.find("\r\n", at + 2);
            const std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            a.headers.emplace_back(name, value);
        }
        while (buffer_.size() < length)
            if (!fill()) throw std::runtime_error("short body");
        a.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return a;
    }

    // The server has closed this connection by now.
    bool peer_closed_now() {
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // The server closed this connection.
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

private:
    bool fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

} // namespace mcp_test
