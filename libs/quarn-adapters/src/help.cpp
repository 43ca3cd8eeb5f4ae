#include "quarn_adapters/help.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <poll.h>
#include <unistd.h>

namespace quarn_adapters::help {

namespace {

using Clock = std::chrono::steady_clock;

// What one output pipe gave, at most kHelpLimit bytes; `longer` when the stream had more.
struct Bounded {
    std::string bytes;
    bool longer = false;
};

// One pipe being drained: open until its end, a read error (no error reported), or its bound.
struct Reader {
    int fd = -1;
    Bounded kept;
    bool open() const { return fd >= 0; }

    // Reads what is there now; one byte past the bound is enough to know the stream is longer.
    void drain() {
        std::array<char, 16384> buffer{};
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            fd = -1;
            return;
        }
        const std::size_t room = kHelpLimit + 1 - kept.bytes.size();
        kept.bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
        if (kept.bytes.size() > kHelpLimit) {
            kept.bytes.resize(kHelpLimit);
            kept.longer = true;
            fd = -1;
        }
    }
};

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

} // namespace

std::string bounded_help(std::string_view bytes) {
    return quarn_storage::utf8::lossy(bytes.substr(0, std::min(bytes.size(), kHelpLimit)));
}

std::expected<std::string, std::string>
capture_help_blocking(const fs::path& version_dir, const fs::path& executable,
                      std::chrono::milliseconds time_limit) {
    const auto failed = [](std::string_view err) {
        return std::unexpected(std::string(kHelpFailed) + bounded_help(err));
    };
    quarn_process::Spec spec;
    spec.program = executable;
    spec.args = {"--help"};
    spec.cwd = version_dir;
    spec.in = quarn_process::Stdio::null();
    spec.out = quarn_process::Stdio::pipe();
    spec.err = quarn_process::Stdio::pipe();
    auto launched = quarn_process::launch(spec);
    if (!launched) return failed(launched.error().error.message());
    // Dropping the handle kills the process and its group: every early return below does.
    auto process = std::move(launched->process);
    const auto deadline = Clock::now() + time_limit;

    // Both pipes are read in one loop, so a child that fills one while the other is read
    // cannot block.
    std::array<Reader, 2> readers{Reader{launched->out.get(), {}}, Reader{launched->err.get(), {}}};
    bool killed = false;
    while (readers[0].open() || readers[1].open()) {
        std::array<pollfd, 2> fds{};
        for (std::size_t i = 0; i < 2; ++i)
            fds[i] = {readers[i].fd, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0) return std::unexpected(std::string(kHelpTimedOut));
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < 2; ++i)
            if (readers[i].open() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readers[i].drain();
        // Too much output: the process is ended at once; the other stream then ends too.
        if (!killed && (readers[0].kept.longer || readers[1].kept.longer)) {
            process->kill();
            killed = true;
        }
    }

    pollfd ended{process->pidfd(), POLLIN, 0};
    for (;;) {
        const int wait = remaining_ms(deadline);
        if (wait == 0) return std::unexpected(std::string(kHelpTimedOut));
        const int ready = ::poll(&ended, 1, wait);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) break;
    }
    auto status = process->reap();
    if (!killed && status && quarn_process::exited_cleanly(*status))
        return bounded_help(quarn_storage::utf8::lossy(readers[0].kept.bytes) + "\n" +
                            quarn_storage::utf8::lossy(readers[1].kept.bytes));
    return failed(quarn_storage::utf8::lossy(readers[1].kept.bytes));
}

boost::asio::awaitable<std::expected<std::string, std::string>>
capture_help(fs::path version_dir, fs::path executable, std::chrono::milliseconds time_limit) {
    auto op = quarn_async::run_blocking(
        [version_dir = std::move(version_dir), executable = std::move(executable), time_limit] {
            return capture_help_blocking(version_dir, executable, time_limit);
        });
    co_return co_await std::move(op);
}

} // namespace quarn_adapters::help
