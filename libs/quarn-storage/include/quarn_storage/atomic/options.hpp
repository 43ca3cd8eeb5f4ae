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

// Whether a replacement reaches the device before it returns. Synced is the rule; the other value
// is the one reason a caller may give for skipping the syncs, spelled where it writes.
enum class Durability : std::uint8_t {
    // The staged file is synced before the rename and the folder after it: a power cut keeps the
    // new contents and every replacement before them.
    Synced = 0,
    // A copy the program makes again from its sources when it is missing, stale or torn (a
    // downloaded index, a probe's report, an analysis of audio it still has): a power cut costs a
    // rebuild, never a change the user made.
    RebuildableCache = 1,
};

struct AtomicOptions {
    // Permission bits of the new file; absent means 0o666. The process umask applies either way.
    std::optional<std::uint32_t> mode;
    TmpName tmp_name = TmpName::Fixed;
    Durability durability = Durability::Synced;
    // write_atomic removes the temporary file when a step fails.
    bool remove_tmp_on_error = false;
    // commit fails with EEXIST instead of replacing whatever is already at the target: for a new
    // file under a name that nothing of ours holds yet, where anything found there is not ours.
    bool keep_existing = false;

    // What a bare TmpName stands for wherever options are taken: that name, default mode,
    // synced, and the temporary removed on failure.
    static constexpr AtomicOptions from(TmpName name) {
        AtomicOptions o;
        o.tmp_name = name;
        o.remove_tmp_on_error = true;
        return o;
    }
    // The same for a rebuildable cache: nothing synced.
    static constexpr AtomicOptions rebuildable_cache(TmpName name) {
        AtomicOptions o = from(name);
        o.durability = Durability::RebuildableCache;
        return o;
    }

    constexpr bool synced() const { return durability == Durability::Synced; }

    friend bool operator==(const AtomicOptions&, const AtomicOptions&) = default;
};

} // namespace quarn_storage::atomic
