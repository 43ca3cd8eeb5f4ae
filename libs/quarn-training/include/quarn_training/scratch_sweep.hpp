#pragma once
// What work in the training scratch folder leaves when the program dies in the middle of it, and
// the service's start removes: the folders of a folder scan ("probe-<uuid>") and of a download of
// trained files ("pulldown-<hex>", which may hold a whole adapter), and the work folder of a job
// whose record was removed before its folder was.
#include "quarn_training/store_keys.hpp"

#include <filesystem>
#include <span>

namespace quarn_training::scratch_sweep {

// Removes every "probe-" and "pulldown-" folder directly in `scratch_root`. For the service's
// start, before any scan or download of its own can make one.
void sweep_transient(const std::filesystem::path& scratch_root);

// Removes every folder directly in `scratch_root` named like a job's work folder (a training id:
// "tr-" or "local-" and 16 hexadecimal digits) that none of `jobs` works in. Only after a load
// that read the jobs from the store's document: jobs set aside or out of reach may still name
// their folders.
void sweep_orphaned_work(const std::filesystem::path& scratch_root,
                         std::span<const store_keys::TrainingJobRecord> jobs);

} // namespace quarn_training::scratch_sweep
