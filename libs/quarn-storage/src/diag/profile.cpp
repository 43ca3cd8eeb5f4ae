#include "quarn_storage/diag/profile.hpp"

#include "../utf8.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_storage/diag.hpp"

#include "../posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_storage::diag::profile {

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
    // Only a regular file counts (a folder or a pipe in its place is unreadable).
    quarn_storage::detail::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return std::string(quarn_contract::unicode::trim_white_space(detail::lossy_utf8(bytes)));
}

redact::DiagLevel read_level(const std::filesystem::path& profile_dir) {
    const auto text = read_trimmed(profile_dir / kLevelFile);
    if (text == "errors") return redact::DiagLevel::Errors;
    if (text == "verbose") return redact::DiagLevel::Verbose;
    return redact::DiagLevel::Off;
}

std::optional<std::string> read_last_diag_ref(const std::filesystem::path& profile_dir) {
    auto text = read_trimmed(profile_dir / kLastRefFile);
    if (!text || !is_diag_ref(*text)) return std::nullopt;
    return text;
}

} // namespace quarn_storage::diag::profile
