#pragma once
// The program's Core as the desktop tests run it: the Core harness (QUARN_CORE_HARNESS, defined by
// each test program that uses it) as a child process over its standard streams, up once it has
// printed its address line, its other output read as it comes so that its logging never blocks,
// and stopped by closing its standard input, the way the program exits.
#include "channel_call.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/fd.hpp"

#include <unistd.h>

#include <csignal>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_desktop_test {

// The harness started with `args`, with `env` set over this process's environment (none: this
// process's own), its standard input and output piped, its standard error `err`.
inline std::expected<quarn_process::Launched, quarn_process::LaunchError>
launch_harness(std::vector<std::string> args,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               quarn_process::Stdio err = quarn_process::Stdio::inherit()) {
    quarn_process::Spec spec;
    spec.program = QUARN_CORE_HARNESS;
    spec.args = std::move(args);
    if (!env.empty()) spec.env = quarn_process::environment_with(env);
    spec.in = quarn_process::Stdio::pipe();
    spec.out = quarn_process::Stdio::pipe();
    spec.err = err;
    return quarn_process::launch(spec);
}

// Everything a child writes to a pipe, read as it comes so that it never blocks, and kept for the
// test to look into. The reader is detached and closes the pipe at its end: a test that fails
// early leaves the child running until its guard ends it.
class OutputDrain {
public:
    explicit OutputDrain(int fd) {
        std::thread([state = state_, fd] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(state->mutex);
                state->text.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }).detach();
    }

    std::string text() const {
        std::lock_guard lock(state_->mutex);
        return state_->text;
    }

    bool has(std::string_view what) const {
        std::lock_guard lock(state_->mutex);
        return state_->text.find(what) != std::string::npos;
    }

private:
    struct State {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One harness for one test: the constructor returns once the Core is up (it throws when the
// harness does not start or ends without its address line), the destructor stops it.
class RealCore {
public:
    explicit RealCore(std::vector<std::string> args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto launched = launch_harness(std::move(args), env);
        if (!launched) throw std::runtime_error("the harness did not start");
        process_ = launched->process;
        in_ = std::move(launched->in);
        out_ = std::move(launched->out);
        // Its line of addresses, once the Core is up; the Core's log lines come before it.
        for (;;) {
            std::string line;
            char c;
            ssize_t n = 0;
            while ((n = ::read(out_.get(), &c, 1)) == 1 && c != '\n')
                line += c;
            if (n != 1 && line.empty())
                throw std::runtime_error("the harness printed no addresses");
            auto parsed = quarn_json::parse(line);
            if (!parsed || !parsed->is_object() || !parsed->as_object().contains("token")) continue;
            url_ = std::string(parsed->at("core").as_string());
            token_ = std::string(parsed->at("token").as_string());
            break;
        }
        // The rest of its output is read and dropped, so that its logging never blocks.
        drain_ = std::thread([fd = out_.get()] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }

    RealCore(const RealCore&) = delete;
    RealCore& operator=(const RealCore&) = delete;

    ~RealCore() {
        in_ = quarn_storage::UniqueFd();
        process_->reap();
        if (drain_.joinable()) drain_.join();
    }

    pid_t pid() const { return process_->pid(); }

    // SIGTERM, as the session ends the program, and the wait status once it has ended.
    std::expected<int, std::error_code> terminate() {
        process_->signal(SIGTERM);
        return process_->reap();
    }

    // One channel call over the Core's own route, as the page makes it; the reply envelope as
    // its text.
    std::string call(const std::string& channel, const std::string& args = "[]") const {
        return call_channel(url_, token_, channel, args);
    }

private:
    std::shared_ptr<quarn_process::Process> process_;
    quarn_storage::UniqueFd in_, out_;
    std::thread drain_;
    std::string url_, token_;
};

} // namespace quarn_desktop_test
