#include "children.hpp"

#include "child.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quarn_process::detail {
namespace {

using quarn_storage::UniqueFd;

void kill_live_children();

} // namespace

LiveChildren& live_children() {
    // Never destroyed: the exit handler reads it after static destruction may have begun.
    static LiveChildren* const live = [] {
        auto* made = new LiveChildren;
        std::atexit(kill_live_children);
        return made;
    }();
    return *live;
}

namespace {

void kill_live_children() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    for (const auto& [pid, reaper] : live.children) {
        if (reaper) {
            ::kill(pid, kEndAll);
            continue;
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

} // namespace

void forget_live(pid_t pid) {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    for (auto it = live.children.begin(); it != live.children.end(); ++it)
        if (it->first == pid) {
            live.children.erase(it);
            return;
        }
}

OwnChildren& own_children() {
    static OwnChildren* const own = new OwnChildren; // never destroyed, like the threads using it
    return *own;
}

void forget_own(pid_t pid) {
    OwnChildren& own = own_children();
    std::lock_guard lock(own.mutex);
    if (auto it = own.pids.find(pid); it != own.pids.end()) own.pids.erase(it);
}

namespace {

// Ends and reaps every process re-parented to this one: a child it did not fork, outside its own
// process group (a library's helper forked here stays in that group and is left alone). Each pass
// takes what the previous pass's processes left behind, until none is left.
void sweep_orphans() {
    struct Scan {
        pid_t self;
        pid_t group;
        const std::multiset<pid_t>* own;
        std::vector<pid_t> found;
    };
    OwnChildren& own = own_children();
    for (;;) {
        Scan scan{::getpid(), ::getpgrp(), &own.pids, {}};
        {
            std::lock_guard lock(own.mutex);
            each_process(
                [](pid_t pid, void* context) {
                    auto& s = *static_cast<Scan*>(context);
                    pid_t parent = -1, group = -1;
                    if (!detail::read_stat(pid, parent, group)) return;
                    if (parent == s.self && group != s.group && !s.own->contains(pid))
                        s.found.push_back(pid);
                },
                &scan);
            // Unreaped children of ours: their ids cannot have been reused.
            for (const pid_t pid : scan.found)
                ::kill(pid, SIGKILL);
        }
        if (scan.found.empty()) return;
        for (const pid_t pid : scan.found)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

// Once a reaper has been launched this process is a child subreaper, so whatever a reaper leaves
// behind when it is itself killed outright comes here instead of to init. The watch waits on
// every reaper launched and, when one has ended without saying that it ended everything itself
// (it was killed outright), sweeps the orphans at once: nothing a reaper watched over outlives it
// for longer than that sweep, whatever is killed first. A reaper that ended the usual way leaves
// nothing, and nothing is swept.
class OrphanWatch {
public:
    static OrphanWatch& get() {
        static OrphanWatch* const made = new OrphanWatch; // never destroyed
        return *made;
    }

    // Watches the reaper behind this pidfd (a copy the watch owns); `end_of_watch` is the read
    // end of the pipe on which the reaper says that it ended everything itself.
    void watch(UniqueFd pidfd, UniqueFd end_of_watch) {
        {
            std::lock_guard lock(mutex_);
            added_.push_back({std::move(pidfd), std::move(end_of_watch)});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    OrphanWatch() : wake_(::eventfd(0, EFD_CLOEXEC)) {
        std::thread thread([this] { loop(); });
        thread.detach();
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "orphan-watch");
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::vector<Reaper> reapers;
        for (;;) {
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            for (const auto& reaper : reapers)
                fds.push_back({reaper.pidfd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue; // EINTR
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
            }
            bool killed = false;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                auto at = reapers.begin() + static_cast<std::ptrdiff_t>(i - 1);
                // Its word comes before its end; without it, the reaper was killed outright.
                char done = 0;
                if (!at->end_of_watch || ::read(at->end_of_watch.get(), &done, 1) != 1)
                    killed = true;
                reapers.erase(at);
            }
            {
                std::lock_guard lock(mutex_);
                for (auto& fd : added_)
                    reapers.push_back(std::move(fd));
                added_.clear();
            }
            if (killed) sweep_orphans();
        }
    }

    struct Reaper {
        UniqueFd pidfd;
        UniqueFd end_of_watch;
    };

    UniqueFd wake_;
    std::mutex mutex_;
    std::vector<Reaper> added_; // guarded by mutex_
};

} // namespace

void watch_reaper(UniqueFd pidfd, UniqueFd end_of_watch) {
    OrphanWatch::get().watch(std::move(pidfd), std::move(end_of_watch));
}

} // namespace quarn_process::detail
