#include "quarn_pipeline_builtins/png_io.hpp"

#include "quarn_storage/utf8.hpp"

#include <cerrno>

namespace quarn_pipeline_builtins::png_io {

namespace {

// The path's last component: trailing separators do not count, and a path that ends in ".."
// or is the root has none.
std::string last_component(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name == ".." || name == "/") return {};
    return quarn_storage::utf8::lossy(name);
}

} // namespace

// A read that found the file shorter than it had to be.
class EofCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quarn_pipeline_builtins::eof"; }
    std::string message(int) const override { return "unexpected end of file"; }
};

const EofCategory& eof_category() {
    static const EofCategory category;
    return category;
}

std::error_code unexpected_eof() {
    return {1, eof_category()};
}

std::string_view kind_description(std::error_code error) {
    if (error.category() == eof_category()) return "unexpected end of file";
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return "other error";
    switch (error.value()) {
    case ENOENT:
        return "entity not found";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EEXIST:
        return "entity already exists";
    case ENOTDIR:
        return "not a directory";
    case EISDIR:
        return "is a directory";
    case ENOTEMPTY:
        return "directory not empty";
    case EROFS:
        return "read-only filesystem or storage medium";
    case ELOOP:
        return "filesystem loop or indirection limit (e.g. symlink loop)";
    case EINVAL:
        return "invalid input parameter";
    case ETIMEDOUT:
        return "timed out";
    case ENOSPC:
        return "no storage space";
    case ESPIPE:
        return "seek on unseekable file";
    case EDQUOT:
        return "filesystem quota exceeded";
    case EFBIG:
        return "file too large";
    case EBUSY:
        return "resource busy";
    case ETXTBSY:
        return "executable file busy";
    case EXDEV:
        return "cross-device link or rename";
    case EMLINK:
        return "too many links";
    case ENAMETOOLONG:
        return "invalid filename";
    case EINTR:
        return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
        return "unsupported";
    case ENOMEM:
        return "out of memory";
    case EPIPE:
        return "broken pipe";
    case EAGAIN:
        return "operation would block";
    case EIO:
        return "uncategorized error";
    default:
        return "uncategorized error";
    }
}

error::BuiltinError io_error(error::Stage stage, const std::filesystem::path& path,
                             std::error_code error) {
    std::string message = last_component(path);
    message += ": ";
    message += kind_description(error);
    return error::BuiltinError{std::move(message), stage, error::Kind::Io};
}

} // namespace quarn_pipeline_builtins::png_io
