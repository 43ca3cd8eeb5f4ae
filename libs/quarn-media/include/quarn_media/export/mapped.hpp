#pragma once
// The library WAV an export reads, mapped read-only (MAP_PRIVATE) rather than copied: the
// encoders convert their blocks straight from the mapping, and the pages go with the object.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace quarn_media::export_ {

class MappedFile {
public:
    // The system's error of the open, the status or the mapping. An empty file maps to no bytes.
    static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

private:
    MappedFile(const std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace quarn_media::export_
