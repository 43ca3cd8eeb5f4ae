#pragma once
// Kills and power cuts of a store, run in a probe: a process of its own that works on a folder and
// tells on a pipe what it did, killed with SIGKILL at a step the test picks. After a kill the
// folder is what the kernel held; after a power cut it is rebuilt from what had reached the device,
// on the least a POSIX file system promises: a folder holds the names it held at its last sync
// (none when it was never synced), a file the bytes it held at its last sync (none when it was
// never synced). The probe learns what reached the device from the storage library's sync
// observer and tells it with the rest of its facts.
//
// Probe side (probe::watch, after probe_server::serve_if_asked) and test side (Probe, SyncedTree)
// meet in this one header.
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_test/probe_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test::power_cut {

namespace fs = std::filesystem;

// File descriptors of a probe: its facts, and the go-ahead after its start.
inline constexpr int kReport = 3;
inline constexpr int kGo = 4;

namespace detail {

inline std::optional<std::string> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes; // in blocks, not a character at a time
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// "<inode> <d|f> <mode> <name>\n" per regular file and folder, links left out.
inline std::string listing_of(const fs::path& folder) {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        char head[64];
        std::snprintf(head, sizeof head, "%llu %c %o ", static_cast<unsigned long long>(st.st_ino),
                      S_ISDIR(st.st_mode) ? 'd' : 'f', static_cast<unsigned>(st.st_mode & 07777));
        out += head + it->path().filename().string() + "\n";
    }
    return out;
}

} // namespace detail

// ---- In the probe -----------------------------------------------------------------------------

namespace probe {

struct State {
    std::mutex mutex;
    fs::path root;
    unsigned kill_at = 0; // the step to die after; 0: never
    unsigned steps = 0;
    bool counting = false;
};

inline State& state() {
    static State s;
    return s;
}

inline void write_all(std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(kReport, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(n);
    }
}

// One fact, whole, among those of every thread.
inline void tell(const std::string& line) {
    std::lock_guard lock(state().mutex);
    write_all(line + "\n");
}

namespace detail_probe {

inline bool under_root(const fs::path& p) {
    const auto& root = state().root;
    auto rel = p.lexically_relative(root);
    return p == root || (!rel.empty() && *rel.begin() != "..");
}

// Called with the state's lock held.
inline void step() {
    auto& s = state();
    if (!s.counting || s.kill_at == 0) return;
    if (++s.steps >= s.kill_at) {
        ::kill(::getpid(), SIGKILL);
        for (;;)
            ::pause();
    }
}

inline void observe(const fs::path& synced) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (under_root(synced)) {
        struct stat st {};
        if (::lstat(synced.c_str(), &st) == 0) {
            std::string payload;
            const char* kind = nullptr;
            if (S_ISDIR(st.st_mode)) {
                kind = "synced-folder";
                payload = quarn_test::power_cut::detail::listing_of(synced);
            } else if (S_ISREG(st.st_mode)) {
                kind = "synced-file";
                payload = quarn_test::power_cut::detail::bytes_of(synced).value_or("");
            }
            if (kind)
                write_all(std::string(kind) + " " + std::to_string(st.st_ino) + " " +
                          std::to_string(payload.size()) + "\n" + payload);
        }
    }
    step();
}

inline void reached(std::string_view) {
    std::lock_guard lock(state().mutex);
    step();
}

} // namespace detail_probe

// Tells every sync under `root` (facts "synced-file" and "synced-folder"), and once steps are
// counted (count_steps) dies with SIGKILL right after step `kill_at`: the steps are the syncs,
// each told first, and the crash points reached. Before any file work of the probe.
inline void watch(const fs::path& root, unsigned kill_at) {
    state().root = root;
    state().kill_at = kill_at;
    quarn_storage::atomic::testing::set_sync_observer(&detail_probe::observe);
    quarn_storage::crash_point::set_handler(&detail_probe::reached);
}

// From here on the steps count: the start is over and the work begins.
inline void count_steps() {
    std::lock_guard lock(state().mutex);
    state().counting = true;
}

// Waits for the test's go-ahead (a byte or the end on kGo).
inline void wait_for_go() {
    char go = 0;
    while (::read(kGo, &go, 1) < 0 && errno == EINTR) {
    }
}

} // namespace probe

// ---- In the test ------------------------------------------------------------------------------

// One fact a probe told: its words and, for a synced file or folder, what it held.
struct Fact {
    std::vector<std::string> words;
    std::string bytes;
};

// A probe started with its arguments, reporting on kReport and waiting on kGo.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args) {
        int fds[2];
        int go[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        static_assert(kReport == probe_server::kFirstPipe && kGo == kReport + 1);
        child_ = probe_server::start(args, {fds[1], go[0]});
        ::close(fds[1]);
        ::close(go[0]);
        fd_ = fds[0];
        go_ = go[1];
    }
    ~Probe() {
        child_ = {};
        if (fd_ >= 0) ::close(fd_);
        if (go_ >= 0) ::close(go_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool started() const { return child_.started() && fd_ >= 0; }

    // The next whole fact; none once the probe is gone and every whole fact was read (a fact cut
    // short by the kill was never told).
    std::optional<Fact> next() {
        for (;;) {
            if (auto fact = parse()) return fact;
            if (eof_) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void go() {
        if (go_ < 0) return;
        const char byte = 1;
        (void)::write(go_, &byte, 1);
        ::close(go_);
        go_ = -1;
    }

    // The wait status, once.
    int wait() { return child_.wait(); }

private:
    std::optional<Fact> parse() {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        Fact fact;
        std::istringstream words(buffer_.substr(0, end));
        for (std::string w; words >> w;)
            fact.words.push_back(w);
        std::size_t used = end + 1;
        if (!fact.words.empty() && fact.words[0].starts_with("synced-")) {
            if (fact.words.size() != 3) return std::nullopt;
            const std::size_t length = std::stoul(fact.words[2]);
            if (buffer_.size() < used + length) return std::nullopt;
            fact.bytes = buffer_.substr(used, length);
            used += length;
        }
        buffer_.erase(0, used);
        return fact;
    }

    probe_server::Started child_;
    int fd_ = -1;
    int go_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// What of a folder tree is on the device, learnt from a probe's "synced-" facts, and the tree a
// power cut leaves. Inodes identify files and folders between syncs, so a folder renamed without
// a sync of either side comes back under its old name, with the contents it had on the device.
class SyncedTree {
public:
    // `root` exists, and what it holds now is on the device.
    explicit SyncedTree(fs::path root) : root_(std::move(root)) { settle(); }

    // A synced file or folder; other facts are not this model's.
    void learn(const Fact& f) {
        if (f.words.size() != 3 || !f.words[0].starts_with("synced-")) return;
        const ino_t ino = std::stoull(f.words[1]);
        if (f.words[0] == "synced-file") {
            files_[ino] = f.bytes;
        } else if (f.words[0] == "synced-folder") {
            folders_[ino] = parse_listing(f.bytes);
        }
    }

    // The tree as a power cut leaves it; then that tree is what is on the device.
    void cut() {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) return;
        const auto listing = folders_[st.st_ino];
        std::error_code ec;
        for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
            fs::remove_all(it->path(), ec);
        build(root_, listing, 0);
        settle();
    }

private:
    struct Entry {
        ino_t ino = 0;
        bool folder = false;
        unsigned mode = 0;
        std::string name;
    };

    static std::vector<Entry> parse_listing(const std::string& text) {
        std::vector<Entry> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            Entry e;
            char kind = 0;
            unsigned long long ino = 0;
            words >> ino >> kind >> std::oct >> e.mode;
            words.get(); // the space before the name
            std::getline(words, e.name);
            e.ino = static_cast<ino_t>(ino);
            e.folder = kind == 'd';
            if (!e.name.empty()) out.push_back(std::move(e));
        }
        return out;
    }

    void build(const fs::path& at, const std::vector<Entry>& listing, int depth) {
        if (depth > 32) return;
        for (const auto& e : listing) {
            const fs::path path = at / e.name;
            if (e.folder) {
                std::error_code ec;
                fs::create_directory(path, ec);
                auto inner = folders_.find(e.ino);
                if (inner != folders_.end()) build(path, inner->second, depth + 1);
            } else {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                if (auto bytes = files_.find(e.ino); bytes != files_.end()) out << bytes->second;
            }
            ::chmod(path.c_str(), e.mode);
        }
    }

    // Everything under the root now counts as on the device.
    void settle() {
        files_.clear();
        folders_.clear();
        std::vector<fs::path> pending{root_};
        while (!pending.empty()) {
            const fs::path folder = pending.back();
            pending.pop_back();
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0) continue;
            folders_[st.st_ino] = parse_listing(detail::listing_of(folder));
            for (const auto& e : folders_[st.st_ino]) {
                if (e.folder)
                    pending.push_back(folder / e.name);
                else
                    files_[e.ino] = detail::bytes_of(folder / e.name).value_or("");
            }
        }
    }

    fs::path root_;
    std::map<ino_t, std::string> files_;
    std::map<ino_t, std::vector<Entry>> folders_;
};

} // namespace quarn_test::power_cut
