#include "quarn_media/export/sink.hpp"

#include "quarn_media/staged.hpp"

#include "quarn_http1/write_all.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/copy.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace quarn_media::export_ {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

fs::path folder_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

} // namespace

SinkResult VectorSink::write(std::span<const std::byte> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return {};
}

SinkResult VectorSink::write_at(std::uint64_t offset, std::span<const std::byte> more) {
    if (offset > bytes.size() || more.size() > bytes.size() - offset)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::copy(more.begin(), more.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

StagingFile::StagingFile(fs::path target, std::optional<mode_t> mode)
    : target_(std::move(target)), mode_(mode) {}

StagingFile::~StagingFile() {
    fd_ = {};
    if (staging_ && !committed_) ::unlink(staging_->c_str());
}

SinkResult StagingFile::fail(std::error_code error) {
    fd_ = {};
    if (staging_) ::unlink(staging_->c_str());
    staging_.reset();
    error_ = error;
    return std::unexpected(error);
}

SinkResult StagingFile::open() {
    // What earlier exports left in the folder goes first.
    (void)staged::sweep(folder_of(target_));
    std::error_code error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path staging = target_;
        staging.replace_filename(staged::staging_file_name(target_.stem().native()));
        quarn_storage::UniqueFd fd(
            ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            fd_ = std::move(fd);
            staging_ = std::move(staging);
            if (mode_ && ::fchmod(fd_.get(), *mode_) != 0) return fail(last_error());
            return {};
        }
        error = last_error();
        if (errno != EEXIST) break;
    }
    return fail(error);
}

SinkResult StagingFile::write(std::span<const std::byte> bytes) {
    if (error_) return std::unexpected(*error_);
    if (committed_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (!fd_)
        if (auto opened = open(); !opened) return opened;
    if (auto error = quarn_storage::write_all(fd_.get(), bytes)) return fail(error);
    // The device starts on what is written while the rest is still being encoded, so the sync
    // before the rename waits only for the tail.
    quarn_storage::atomic::start_writeback(fd_.get(), size_, bytes.size());
    size_ += bytes.size();
    return {};
}

SinkResult StagingFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (error_) return std::unexpected(*error_);
    if (!fd_ || offset > size_ || bytes.size() > size_ - offset)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // This file's errors carry the generic category.
    if (auto error = quarn_http1::write_all_at(fd_.get(), offset, bytes))
        return fail(std::error_code(error.value(), std::generic_category()));
    return {};
}

SinkResult StagingFile::copy_from(int source) {
    if (error_) return std::unexpected(*error_);
    if (committed_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (!fd_)
        if (auto opened = open(); !opened) return opened;
    auto copied = quarn_storage::copy::copy_hashed(source, fd_.get(), {.hash = false});
    if (!copied) return fail(copied.error().code);
    quarn_storage::atomic::start_writeback(fd_.get(), size_, copied->bytes);
    size_ += copied->bytes;
    return {};
}

SinkResult StagingFile::commit(Existing existing) {
    if (error_) return std::unexpected(*error_);
    if (committed_) return {};
    if (!fd_)
        if (auto opened = open(); !opened) return opened;
    if (auto synced = quarn_storage::atomic::sync_open_fd(fd_.get(), *staging_); !synced)
        return fail(synced.error());
    // The data reached the file system only if the close says so.
    if (auto closed = fd_.close())
        return fail(std::error_code(closed.value(), std::generic_category()));
    if (existing == Existing::Keep) {
        if (auto moved = quarn_storage::atomic::rename_no_replace(*staging_, target_))
            return fail(moved);
    } else if (::rename(staging_->c_str(), target_.c_str()) != 0) {
        return fail(last_error());
    }
    committed_ = true;
    staging_.reset();
    quarn_storage::crash_point::reach("export.renamed");
    // The rename is on the device before the export is reported written.
    if (auto synced = quarn_storage::atomic::sync_folder(folder_of(target_)); !synced) {
        error_ = synced.error();
        return std::unexpected(synced.error());
    }
    return {};
}

SinkResult write_through_staging(const fs::path& target, std::span<const std::byte> bytes,
                                 Existing existing) {
    StagingFile file(target);
    if (auto written = file.write(bytes); !written) return written;
    return file.commit(existing);
}

SinkResult write_through_staging(const fs::path& target, std::string_view text, Existing existing) {
    return write_through_staging(target, std::as_bytes(std::span(text.data(), text.size())),
                                 existing);
}

} // namespace quarn_media::export_
