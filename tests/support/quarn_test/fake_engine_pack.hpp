#pragma once
// The fake sidecar installed in a profile as the active first-generation engine pack, as the
// program's tests of the real Core need one: it speaks the engine's protocol, writes one line per
// request into its own folder, and while the file "hold" lies there no take yields its result.
#include "quarn_test/temp_dir.hpp"

#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_test {

inline constexpr std::string_view kFakeEngineId = "vx.quarn.engine.acestep";

// The pack in `profile`, run from `fake_sidecar`, for the program of `version`; the engine's
// own folder is `ace` (made, with "hold" in it when `held`).
inline void install_fake_engine(const std::filesystem::path& profile,
                                const std::filesystem::path& ace, std::string_view fake_sidecar,
                                std::string_view version, bool held) {
    namespace fs = std::filesystem;
    fs::create_directories(ace);
    if (held) write_file(ace / "hold", "hold");
    const std::string id(kFakeEngineId);
    const fs::path folder = profile / "plugins" / id / "1.0.0";
    fs::create_directories(folder / "bin");
    fs::create_symlink(fs::path(fake_sidecar), folder / "bin" / "fake");
    quarn_json::Object manifest{
        {"id", id},
        {"name", "Fake engine"},
        {"version", "1.0.0"},
        {"kind", "engine"},
        {"hostMinVersion", std::string(version)},
        {"platforms", quarn_json::Array{"linux"}},
        {"capabilities", quarn_json::Array{}},
        {"assets", quarn_json::Array{}},
        {"license", "MIT"},
        {"author", quarn_json::Object{{"name", "Quarn tests"}}},
        {"executable", quarn_json::Object{
                           {"bin", "bin/fake"},
                           {"args", quarn_json::Array{"--ace", "ok", "--ace-dir", ace.native()}}}}};
    write_file(folder / "manifest.json", quarn_json::to_string(quarn_json::Value(manifest)));
    write_file(profile / "plugins" / id / "current.txt", "1.0.0\n");
}

} // namespace quarn_test
