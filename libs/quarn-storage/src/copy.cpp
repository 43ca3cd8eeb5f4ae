#include "quarn_storage/copy.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"

#include "posix_fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace quarn_storage::copy {

std::expected<Copied, CopyError> copy_hashed(int from, int to, const CopyOptions& options) {
    hash::Hasher hasher;
    std::vector<std::byte> block(std::max<std::size_t>(options.block, 1));
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(from, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                CopyError{CopyError::Kind::Read, detail::last_os_error(), total});
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        total += size;
        if (total > options.cap)
            return std::unexpected(CopyError{CopyError::Kind::TooLarge, {}, total});
        if (options.hash) hasher.update(block.data(), size);
        if (const auto failed = write_all(to, std::span<const std::byte>(block.data(), size)))
            return std::unexpected(CopyError{CopyError::Kind::Write, failed, total});
    }
    return Copied{total, options.hash ? hasher.finish_hex() : std::string()};
}

} // namespace quarn_storage::copy
