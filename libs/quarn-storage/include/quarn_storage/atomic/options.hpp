#pragma once
// How an atomic replacement names its temporary file and how careful it is.
#include <cstdint>
#include <optional>

namespace quarn_storage::atomic {

// Name of the temporary sibling a replacement is staged in.
enum class TmpName : std::uint8_t {
    Fixed = 0,  // "<target>.tmp": one per target, so concurrent writers of a target collide
    Unique = 1, // "<target>.<uuid-v4>.tmp": each writer has its own
};

struct AtomicOptions {
    // Permission bits of the new file; absent means 0o666. The process umask applies either way.
    std::optional<std::uint32_t> mode;
    TmpName tmp_name = TmpName::Fixed;
    // Sync the staged file before closing it, and the folder after the rename.
    bool fsync = false;
    // write_atomic removes the temporary file when a step fails.
    bool remove_tmp_on_error = false;
    // commit fails with EEXIST instead of replacing whatever is already at the target: for a new
    // file under a name that nothing of ours holds yet, where anything found there is not ours.
    bool keep_existing = false;

    // What a bare TmpName stands for wherever options are taken: that name, default mode,
    // no sync, and the temporary removed on failure.
    static constexpr AtomicOptions from(TmpName name) {
        AtomicOptions o;
        o.tmp_name = name;
        o.remove_tmp_on_error = true;
        return o;
    }

    friend bool operator==(const AtomicOptions&, const AtomicOptions&) = default;
};

} // namespace quarn_storage::atomic
