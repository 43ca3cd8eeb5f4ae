#pragma once
// Where an export's encoders put their bytes as they go: a sink takes each finished piece in
// order, and later the few header fields only known at the end (FLAC's frame sizes and MD5
// signature) at their offsets. Two sinks: a vector, for the callers that want the bytes, and the
// staging file beside the user's target that a finished export is renamed from; every file
// written into a folder of the user's goes through the latter.
#include "quarn_storage/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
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

// How a commit treats a file that is already at the target.
enum class Existing : std::uint8_t {
    // The name must be free: whatever appears there first is not ours to replace.
    Keep,
    // The user chose to replace the file at the target.
    Replace,
};

// The one writer of a file into a folder of the user's (a track export, a stem, a persona, a
// benchmark, a sample pack's archive): "<stem>.<pid>-<16 lower-case hex>.quarn-export.part"
// beside the target, created at the first write (after the folder's leftover staging is swept),
// exclusively and never through a link. Bytes go straight to the file; `commit` syncs it, renames
// it onto the target and syncs the folder, so the file there before is whole until the rename
// and the new one is on the device before the caller reports it written. The first failure of
// any step is kept and answered from then on, and the staging file is removed at once; one never
// committed is removed when the sink goes.
class StagingFile final : public ByteSink {
public:
    // `mode`, when given, is set outright on the new file (the umask and a default ACL cannot
    // widen it); otherwise it is 0666 before the umask, as any file a program makes.
    explicit StagingFile(std::filesystem::path target, std::optional<mode_t> mode = std::nullopt);
    ~StagingFile() override;
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    SinkResult write(std::span<const std::byte> bytes) override;
    SinkResult write_at(std::uint64_t offset, std::span<const std::byte> bytes) override;
    // Appends what is left of the open file `source`, read from where it stands to its end.
    SinkResult copy_from(int source);
    // Creates the file first if nothing was written yet. With Existing::Keep the rename fails
    // with file_exists where anything is at the target, which is left as it was.
    SinkResult commit(Existing existing = Existing::Replace);

    // The bytes written so far.
    std::uint64_t size() const noexcept { return size_; }
    // The first failure, if any.
    const std::optional<std::error_code>& error() const noexcept { return error_; }
    // The staging file's path while it exists.
    const std::optional<std::filesystem::path>& staging() const noexcept { return staging_; }
    // Whether the file is at the target, renamed there by `commit` (whose folder sync may still
    // have failed).
    bool committed() const noexcept { return committed_; }

private:
    SinkResult open();
    SinkResult fail(std::error_code error);

    std::filesystem::path target_;
    std::optional<mode_t> mode_;
    std::optional<std::filesystem::path> staging_;
    quarn_storage::UniqueFd fd_;
    std::uint64_t size_ = 0;
    bool committed_ = false;
    std::optional<std::error_code> error_;
};

// Writes the bytes through a staging file onto `target`; the first failing step's error.
SinkResult write_through_staging(const std::filesystem::path& target,
                                 std::span<const std::byte> bytes,
                                 Existing existing = Existing::Replace);
SinkResult write_through_staging(const std::filesystem::path& target, std::string_view text,
                                 Existing existing = Existing::Replace);

} // namespace quarn_media::export_
