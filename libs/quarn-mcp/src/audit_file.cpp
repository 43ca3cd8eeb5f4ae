#include "quarn_mcp/audit_file.hpp"
#include "quarn_http1/unique_fd.hpp"
#include "quarn_http1/write_all.hpp"

#include "quarn_json/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn_mcp::audit_file {

namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

FileAuditSink::FileAuditSink(std::filesystem::path path, std::uint64_t max_bytes, unsigned keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

std::filesystem::path FileAuditSink::file(unsigned index) const {
    if (index == 0) return path_;
    auto p = path_;
    p += "." + std::to_string(index);
    return p;
}

std::optional<std::string> FileAuditSink::append(const quarn_json::Value& line) {
    std::string text = quarn_json::to_string(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + text.size() > max_bytes_) {
        if (keep_ == 1) {
            if (::unlink(path_.c_str()) != 0) return errno_text("cannot remove", path_, errno);
        } else if (keep_ >= 2) {
            for (unsigned n = keep_; n >= 2; --n) {
                const auto from = file(n - 2);
                if (::access(from.c_str(), F_OK) != 0) continue;
                if (::rename(from.c_str(), file(n - 1).c_str()) != 0)
                    return errno_text("cannot rotate", from, errno);
            }
        }
    }
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return "cannot create " + path_.parent_path().string() + ": " + ec.message();
    // Never through a link, and only onto a regular file.
    const quarn_http1::UniqueFd owned(::open(
        path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!owned) return errno_text("cannot open", path_, errno);
    const int fd = owned.get();
    std::optional<std::string> failure;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        failure = "cannot append to " + path_.string() + ": not a regular file";
    else if (::fchmod(fd, 0600) != 0)
        failure = errno_text("cannot set the mode of", path_, errno);
    if (!failure)
        if (const auto ec = quarn_http1::write_all(fd, std::as_bytes(std::span(text))))
            failure = errno_text("cannot write", path_, ec.value());
    return failure;
}

} // namespace quarn_mcp::audit_file
