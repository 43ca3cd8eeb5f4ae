#pragma once
// Whole-file replacement: stage the new contents in a temporary sibling, then rename it over the
// target, so a reader sees the old file or the new one and never a partial one. This is the only
// way the system replaces a file on disk. Every replacement is synced (file, rename, folder)
// unless its options name it a rebuildable cache (Durability).
//
// Typical use:   co_await write_atomic(path, json_text, TmpName::Unique);
// On a plain thread: blocking::write_atomic_blocking(path, json_text, TmpName::Unique);
// AtomicWrite is for callers that need to act between staging and the rename.
#include "quarn_storage/atomic/options.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_storage::atomic {

// Success, or the operating system's error of the step that failed, unchanged.
using Result = std::expected<void, std::error_code>;

// The temporary path for `target`: its bytes followed by ".tmp", or by "." + a fresh UUID v4 +
// ".tmp" when `unique`. The target's own extension stays in place.
std::filesystem::path tmp_sibling(const std::filesystem::path& target, bool unique);

// Removes the temporaries a write of `target` that died left beside it: "<target>.tmp" and
// "<target>.<uuid>.tmp", regular files only. For a service's start, before any write of its own.
void sweep_temporaries(const std::filesystem::path& target);
// The same for a folder of documents whose names are not fixed (one per record, say): every
// "<document>.tmp" and "<document>.<uuid>.tmp" in `folder` whose document name `is_document`
// accepts.
void sweep_folder_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_document);

// rename(2) that fails with EEXIST instead of replacing an existing `to` (files and folders).
// Where the file system lacks RENAME_NOREPLACE a file is moved by link and unlink, which refuse
// a taken name just as well.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// A staged replacement of one file. Making or dropping a writer never touches the disk, so a
// writer dropped after stage and before commit/discard leaves its temporary file behind.
//
// The asynchronous operations run their file work on the blocking pool; the writer (and, for
// stage, nothing else: the contents are owned) must outlive the awaited operation.
class AtomicWrite {
public:
    explicit AtomicWrite(std::filesystem::path target, AtomicOptions options = {});
    AtomicWrite(std::filesystem::path target, TmpName tmp_name);
    // With the temporary named by the caller, for a file whose temporary's name others know (a
    // folder shared with other programs, whose sweeps go by that name): a sibling of the target.
    AtomicWrite(std::filesystem::path target, std::filesystem::path tmp, AtomicOptions options);

    const std::filesystem::path& target() const noexcept { return target_; }
    const std::filesystem::path& tmp() const noexcept { return tmp_; }
    const AtomicOptions& options() const noexcept { return options_; }

    // Writes `contents` to a freshly created temporary file (a stale one of the same name is
    // removed first, never written through), with the configured mode; synced unless the options
    // name a rebuildable cache.
    boost::asio::awaitable<Result> stage(std::string contents) const;
    boost::asio::awaitable<Result> stage(std::vector<std::byte> contents) const;
    // Renames the temporary over the target in one step (with keep_existing, only when nothing
    // is there), then syncs the folder unless the options name a rebuildable cache.
    boost::asio::awaitable<Result> commit() const;
    // Removes the temporary file. Always succeeds: a missing or unremovable file is ignored.
    boost::asio::awaitable<Result> discard() const;

    // The same three steps on the calling thread.
    Result stage_blocking(std::span<const std::byte> contents) const;
    Result stage_blocking(std::string_view contents) const;
    // The pieces one after another, as the text they make up.
    Result stage_blocking(std::span<const std::string_view> pieces) const;
    Result commit_blocking() const;
    Result discard_blocking() const;

private:
    // The staging steps around `write`, which writes the contents to the open temporary.
    Result stage_with(const std::function<std::error_code(int)>& write) const;

    std::filesystem::path target_;
    std::filesystem::path tmp_;
    AtomicOptions options_;
};

// stage, then commit; when a step fails and remove_tmp_on_error is set, discard. Returns the
// first failing step's error. A missing parent folder is never created.
boost::asio::awaitable<Result> write_atomic(std::filesystem::path target, std::string contents,
                                            AtomicOptions options = {});
boost::asio::awaitable<Result> write_atomic(std::filesystem::path target, std::string contents,
                                            TmpName tmp_name);
boost::asio::awaitable<Result> write_atomic(std::filesystem::path target,
                                            std::vector<std::byte> contents,
                                            AtomicOptions options = {});
boost::asio::awaitable<Result> write_atomic(std::filesystem::path target,
                                            std::vector<std::byte> contents, TmpName tmp_name);

} // namespace quarn_storage::atomic
