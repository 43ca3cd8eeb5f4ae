// The write-back of a separator's stems, started as it closes each one in the staging folder.
#include "quarn_stems/promote.hpp"

#include "walk.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace quarn_stems::promote {

namespace asio = boost::asio;

struct StagedWriteback::State {
    State(asio::strand<asio::any_io_executor> s, int watch, quarn_storage::UniqueFd dir,
          std::function<void(const std::string&)> told, std::function<void()> seen)
        : strand(std::move(s)), events(strand, watch),
          folder(std::make_shared<const quarn_storage::UniqueFd>(std::move(dir))),
          started(std::move(told)), closed(std::move(seen)) {}
    // The events and the stop are handled on the strand only.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor events; // the watch's descriptor
    std::shared_ptr<const quarn_storage::UniqueFd> folder;
    std::function<void(const std::string&)> started;
    std::function<void()> closed;
    std::size_t count = 0;
    bool stopped = false;
};

namespace {

// Blocking, on the waiting pool: the start of a write-back can wait for the device's queue. False
// for anything but a regular file.
bool start_one(int folder, const std::string& name) noexcept {
    const quarn_storage::UniqueFd file = walk::open_staged(folder, name);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    quarn_storage::atomic::start_writeback(file.get());
    return true;
}

// The names of the files closed after writing, in the order of the events read; false once the
// kernel has ended the watch (its file system unmounted, say).
bool closed_files(const char* bytes, std::size_t size, std::vector<std::string>& names) {
    std::size_t at = 0;
    while (size - at >= sizeof(inotify_event)) {
        inotify_event event;
        std::memcpy(&event, bytes + at, sizeof event);
        const std::size_t name_at = at + sizeof event;
        if (event.len > size - name_at) break;
        if (event.mask & IN_IGNORED) return false;
        if ((event.mask & IN_CLOSE_WRITE) && !(event.mask & IN_ISDIR) && event.len > 0) {
            const char* name = bytes + name_at;
            names.emplace_back(name, ::strnlen(name, event.len));
        }
        at = name_at + event.len;
    }
    return true;
}

asio::awaitable<void> follow(std::shared_ptr<StagedWriteback::State> state) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    std::vector<std::string> names;
    while (!state->stopped && state->count < kMaxStagedWriteback) {
        auto [ec, n] = co_await state->events.async_read_some(asio::buffer(buffer),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec || state->stopped) co_return; // stopped, or the watch failed
        names.clear();
        const bool watched = closed_files(buffer.data(), n, names);
        if (!names.empty() && state->closed) state->closed();
        for (const auto& name : names) {
            if (state->stopped || state->count == kMaxStagedWriteback) co_return;
            ++state->count;
            auto start = [folder = state->folder, name] { return start_one(folder->get(), name); };
            auto starting = quarn_async::run_waiting(std::move(start));
            const bool started = co_await std::move(starting);
            if (started && state->started && !state->stopped) state->started(name);
        }
        if (!watched) co_return;
    }
}

} // namespace

std::unique_ptr<StagedWriteback>
StagedWriteback::watch(asio::any_io_executor executor, const std::filesystem::path& staging,
                       std::function<void(const std::string&)> started,
                       std::function<void()> closed) {
    quarn_storage::UniqueFd folder = walk::open_folder(AT_FDCWD, staging.c_str());
    if (!folder) return nullptr;
    quarn_storage::UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!events) return nullptr;
    // The watch is put on the folder just opened, through its descriptor, so that it and the
    // files' opens are of the same folder whatever has since moved in at its path.
    const std::string opened = "/proc/self/fd/" + std::to_string(folder.get());
    if (::inotify_add_watch(events.get(), opened.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
        return nullptr;
    auto state = std::make_shared<State>(asio::make_strand(std::move(executor)), events.release(),
                                         std::move(folder), std::move(started), std::move(closed));
    asio::co_spawn(state->strand, follow(state), asio::detached);
    return std::unique_ptr<StagedWriteback>(new StagedWriteback(std::move(state)));
}

StagedWriteback::~StagedWriteback() {
    asio::dispatch(state_->strand, [state = state_] {
        state->stopped = true;
        boost::system::error_code ignored;
        state->events.close(ignored);
    });
}

} // namespace quarn_stems::promote
