// The digests of the track files the LAN listener serves: each file's SHA-256, read through once
// and kept while its length and modification time stay, for its "repr-digest" field.
#include "routes.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quarn_pair::lan::media {

std::expected<Opened, std::error_code> Digests::open(const std::filesystem::path& path) {
    auto file = quarn_storage::open_regular(path);
    if (!file) {
        // Anything but a file is no track's media, as a missing one is not.
        if (file.error().value() == EINVAL || file.error().value() == EISDIR)
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return std::unexpected(std::error_code(file.error().value(), std::generic_category()));
    }
    const int raw = file->get();
    auto fd = std::make_shared<const quarn_storage::UniqueFd>(std::move(*file));
    struct stat st {};
    if (::fstat(raw, &st) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const auto len = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t modified = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    {
        std::lock_guard g(m_);
        if (auto it = map_.find(path.string());
            it != map_.end() && it->second.len == len && it->second.modified == modified)
            return Opened{len, it->second.digest, fd};
    }
    quarn_storage::hash::Hasher hasher;
    std::vector<char> buf(kChunk);
    std::uint64_t done = 0;
    while (done < len) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, len - done));
        const ssize_t n = ::pread(raw, buf.data(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    Opened opened{len, {}, fd};
    const auto digest = hasher.finish_bytes();
    std::copy_n(digest.begin(), std::min<std::size_t>(32, digest.size()), opened.digest.begin());
    std::lock_guard g(m_);
    if (map_.size() > 255) map_.clear();
    map_[path.string()] = Entry{len, modified, opened.digest};
    return opened;
}

} // namespace quarn_pair::lan::media
