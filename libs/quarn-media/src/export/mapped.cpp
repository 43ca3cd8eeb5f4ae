#include "quarn_media/export/mapped.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace quarn_media::export_ {

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path) {
    auto opened = quarn_storage::open_regular(path);
    if (!opened)
        return std::unexpected(std::error_code(opened.error().value(), std::generic_category()));
    const quarn_storage::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return MappedFile(nullptr, 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // Read once from front to back: read-ahead may run far, and pages behind can go.
    (void)::madvise(mapped, size, MADV_SEQUENTIAL);
    return MappedFile(static_cast<const std::byte*>(mapped), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

} // namespace quarn_media::export_
