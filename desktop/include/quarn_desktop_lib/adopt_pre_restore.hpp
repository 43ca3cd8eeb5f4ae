#pragma once
// The folders a restore set the replaced library files aside in. No record is kept of them: they
// are found again beside every folder a restore could have written to.
#include <filesystem>
#include <vector>

namespace quarn_desktop_lib::adopt_pre_restore {

// Newest first; never fails (whatever cannot be read only shrinks the answer).
std::vector<std::filesystem::path> find(const std::filesystem::path& profile);

} // namespace quarn_desktop_lib::adopt_pre_restore
