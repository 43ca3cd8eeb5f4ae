#pragma once
// The stamp that proves a file unchanged since it was read, for what the library remembers of
// files between reads. Not installed.
#include <sys/stat.h>
#include <time.h>

#include <compare>
#include <cstdint>

namespace quarn_library::service {

// What proves a file unchanged: its identity, size and modification and change times. The
// change time cannot be set back, so a rewrite that restores the size and the modification time
// still shows.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;
    std::int64_t changed_sec = 0;
    std::int64_t changed_nsec = 0;
    auto operator<=>(const FileStamp&) const = default;
};

inline FileStamp file_stamp(const struct stat& st) {
    return {
        static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size),         static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// Whether what was read of a file stamped so may be remembered by a reader that began at
// `read_start` (the coarse real-time clock the file system stamps files with): its last change
// came in an earlier tick, so any later write gets another change time.
inline bool settled(const FileStamp& stamp, const timespec& read_start) {
    if (stamp.changed_sec != read_start.tv_sec) return stamp.changed_sec < read_start.tv_sec;
    return stamp.changed_nsec < read_start.tv_nsec;
}

} // namespace quarn_library::service
