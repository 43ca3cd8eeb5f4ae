#pragma once
// The packs the harness installs into its profile, each run by the fake sidecar and active, asking
// for no newer host than this program.
#include <filesystem>
#include <optional>
#include <string>

namespace core_harness {

// The program's own version, from the generated application context, as the program has it.
std::string program_version();

// A processor pack whose executable is the fake sidecar: with a separator mode, a stem
// separator run in that mode.
void install_fake_pack(const std::filesystem::path& profile, const std::string& id,
                       const std::optional<std::string>& separator = std::nullopt);

// The training pack "vx.quarn.training.acestep" whose executable is the fake sidecar's trainer in
// `mode`; the Core's supervisor starts it when a scan or a training needs it.
void install_fake_trainer(const std::filesystem::path& profile, const std::string& mode);

} // namespace core_harness
