#pragma once
// The SHA-256 of track audio, remembered per file stamp (file_stamp.hpp) so that asking for a
// take's lineage again does not read its whole audio again. A file that is replaced or rewritten,
// even to the same size with its modification time put back, gets a new stamp and is hashed
// afresh. Not installed.
#include "file_stamp.hpp"

#include "quarn_storage/hash.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_library::service {

class AudioDigests {
public:
    // At most this many files are remembered; past it the memory starts over.
    static constexpr std::size_t kMaxEntries = 16384;

    // The digest of the file; none when it cannot be opened or read.
    boost::asio::awaitable<std::optional<std::string>> digest(std::filesystem::path path);
    // How many files were read whole so far.
    std::uint64_t reads() const;

private:
    using Key = FileStamp;
    struct Outcome {
        std::optional<std::string> digest;
        std::optional<Key> key; // the identity before and after the read, when both agree
    };
    static Outcome hash_blocking(const std::filesystem::path& path);
    std::optional<std::string> cached(const Key& key) const;
    static std::optional<Key> identity(const std::filesystem::path& path);

    mutable std::mutex mutex_;
    std::map<Key, std::string> known_; // guarded by mutex_
    std::uint64_t reads_ = 0;          // guarded by mutex_
};

} // namespace quarn_library::service
