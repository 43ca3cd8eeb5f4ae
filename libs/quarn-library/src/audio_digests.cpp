#include "audio_digests.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quarn_library::service {

std::optional<AudioDigests::Key> AudioDigests::identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_stamp(st);
}

AudioDigests::Outcome AudioDigests::hash_blocking(const std::filesystem::path& path) {
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    const quarn_storage::UniqueFd file =
        quarn_storage::open_regular(path).value_or(quarn_storage::UniqueFd());
    if (!file) return {};
    auto stat_of = [&]() -> std::optional<Key> {
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return file_stamp(st);
    };
    const auto before = stat_of();
    if (!before) return {};
    auto hashed = quarn_storage::hash::sha256_fd_blocking(file.get());
    if (!hashed) return {};
    Outcome out;
    out.digest = std::move(hashed->digest);
    // A file written while it was read, or changed in the tick the read began (a later write in
    // that tick could keep its stamp), is answered but not remembered.
    if (const auto after = stat_of(); after == before && settled(*before, start)) out.key = before;
    return out;
}

std::optional<std::string> AudioDigests::cached(const Key& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>>
AudioDigests::digest(std::filesystem::path path) {
    std::optional<Outcome> outcome;
    try {
        auto looking = quarn_async::run_blocking([path] { return identity(path); });
        const auto looked = co_await std::move(looking);
        if (looked) {
            if (auto hit = cached(*looked)) co_return hit;
        }
        auto hashing = quarn_async::run_blocking([path] { return hash_blocking(path); });
        outcome.emplace(co_await std::move(hashing));
    } catch (...) {
        co_return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (outcome->digest) ++reads_;
    if (outcome->key && outcome->digest) {
        if (known_.size() >= kMaxEntries) known_.clear();
        known_[*outcome->key] = *outcome->digest;
    }
    co_return std::move(outcome->digest);
}

std::uint64_t AudioDigests::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

} // namespace quarn_library::service
