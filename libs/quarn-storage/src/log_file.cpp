#include "quarn_storage/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quarn_storage::log_file {
namespace {

std::unexpected<OpenError> refuse(OpenError::Kind kind, int number) {
    return std::unexpected(OpenError{kind, std::error_code(number, std::system_category())});
}

} // namespace

std::string OpenError::display() const {
    switch (kind) {
    case Kind::Link:
        return "a symbolic link, not followed";
    case Kind::NotRegular:
        return "not a regular file";
    case Kind::Io:
        break;
    }
    return code.message();
}

std::expected<UniqueFd, OpenError> open_append(const std::filesystem::path& file) {
    // Non-blocking, so that opening a planted pipe with no reader neither hangs nor succeeds.
    UniqueFd fd(::open(file.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) {
        const int error = errno;
        struct stat st {};
        if (error == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return refuse(OpenError::Kind::Link, ELOOP);
        if (error == EISDIR || error == ENXIO) return refuse(OpenError::Kind::NotRegular, error);
        return refuse(OpenError::Kind::Io, error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(OpenError::Kind::Io, errno);
    if (!S_ISREG(st.st_mode)) return refuse(OpenError::Kind::NotRegular, EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(OpenError::Kind::Io, errno);
    return fd;
}

} // namespace quarn_storage::log_file
