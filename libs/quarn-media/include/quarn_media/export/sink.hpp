#pragma once
// Where an export's encoders put their bytes as they go: a sink takes each finished piece in
// order, and later the few header fields only known at the end (FLAC's frame sizes and MD5
// signature) at their offsets. Two sinks: a vector, for the callers that want the bytes, and the
// staging file beside the user's target that a finished export is renamed from.
#include "quarn_storage/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace quarn_media::export_ {

using SinkResult = std::expected<void, std::error_code>;

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Appends the bytes.
    virtual SinkResult write(std::span<const std::byte> bytes) = 0;
    // Overwrites bytes already written, from `offset` on.
    virtual SinkResult write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
};

class VectorSink final : public ByteSink {
public:
    SinkResult write(std::span<const std::byte> bytes) override;
    // Outside what was written: invalid_argument.
    SinkResult write_at(std::uint64_t offset, std::span<const std::byte> bytes) override;
    std::vector<std::byte> bytes;
};

// The staging file of a track export: "<stem>.<16 lower-case hex>.quarn-export.part" beside the
// target, created at the first write (after the folder's leftover staging is swept), exclusively
// and never through a link. Bytes go straight to the file; `commit` syncs it, renames it onto the
// target (replacing a file there) and syncs the folder. The first failure of any step is kept and
// answered from then on, and the staging file is removed at once; one never committed is removed
// when the sink goes.
class StagingFile final : public ByteSink {
public:
    explicit StagingFile(std::filesystem::path target);
    ~StagingFile() override;
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    SinkResult write(std::span<const std::byte> bytes) override;
    SinkResult write_at(std::uint64_t offset, std::span<const std::byte> bytes) override;
    // Creates the file first if nothing was written yet.
    SinkResult commit();

    // The bytes written so far.
    std::uint64_t size() const noexcept { return size_; }
    // The first failure, if any.
    const std::optional<std::error_code>& error() const noexcept { return error_; }
    // The staging file's path while it exists.
    const std::optional<std::filesystem::path>& staging() const noexcept { return staging_; }

private:
    SinkResult open();
    SinkResult fail(std::error_code error);

    std::filesystem::path target_;
    std::optional<std::filesystem::path> staging_;
    quarn_storage::UniqueFd fd_;
    std::uint64_t size_ = 0;
    bool committed_ = false;
    std::optional<std::error_code> error_;
};

// Writes the bytes through a staging file onto `target`; the first failing step's error.
SinkResult write_through_staging(const std::filesystem::path& target,
                                 std::span<const std::byte> bytes);

} // namespace quarn_media::export_
