#pragma once
// A classic profile written by the test from the names the inventory knows: the documents at
// the top, logs, track folders with their audio and stems, plug-in packs, adapters, training
// data, the caches that are never taken, and the classic edition's lock link.
#include "quarn_storage/storage/settings.hpp"
#include "quarn_test/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace quarn_adopt_test {

namespace fs = std::filesystem;
using quarn_test::write_file;

inline std::string bytes_of_size(std::size_t n, char fill = 'x') {
    return std::string(n, fill);
}

inline void write_classic_profile(const fs::path& profile) {
    write_file(profile / "install-id", "install-1");
    write_file(profile / "Local State", R"({"browser":{}})");
    write_file(profile / "generation-queue.json", R"({"version":1,"items":[]})");
    write_file(profile / "cloud-providers.json", "{}");
    write_file(profile / "diag-2026.txt", "diagnostics");
    write_file(profile / "library.json", R"({"tracks":[]})");
    write_file(profile / "library.json.corrupt", "{");
    write_file(profile / "settings.tmp", "half");
    write_file(profile / "Cache" / "data_0", "cache");
    write_file(profile / "GPUCache" / "index", "gpu");
    write_file(profile / "logs" / "main.log", "log line\n");
    write_file(profile / "logs" / "old" / "main.log", "old");
    write_file(profile / "logs" / "main.txt", "not a log");
    write_file(profile / "tracks" / "01ab" / "audio.wav", "RIFFaudio");
    write_file(profile / "tracks" / "01ab" / "preview.wav", "RIFFpreview");
    write_file(profile / "tracks" / "01ab" / "generation.json", "{}");
    write_file(profile / "tracks" / "01ab" / "audio.wav.part", "half");
    write_file(profile / "tracks" / "01ab" / "stems" / "s1" / "vocals.wav", "RIFFvocals");
    write_file(profile / "tracks" / "01ab" / "stems" / ".staging" / "x.wav", "staged");
    write_file(profile / "tracks" / ".01cd.deleting" / "audio.wav", "RIFFdeleting");
    write_file(profile / "plugins" / "vx.quarn.engine.acestep" / "current.txt", "1.2.0");
    write_file(profile / "plugins" / "vx.quarn.engine.acestep" / "1.2.0" / "bin" / "engine",
               "ELFengine");
    write_file(profile / "plugins" / "vx.quarn.engine.acestep" / "1.3.0.staging" / "x", "staged");
    write_file(profile / "adapters" / "items" / "a1" / "weights.safetensors", "weights");
    write_file(profile / "adapters" / "items" / "a1" / "meta.json", "{}");
    write_file(profile / "adapters" / ".staging" / "x", "staged");
    write_file(profile / "training" / "job-1" / "data.bin", "data");
    write_file(profile / "training" / "notes.txt", "notes");
    write_file(profile / "training" / "probe-1" / "x", "probe");
    // The classic edition's lock: a link whose target is "<host>-<pid>".
    fs::create_symlink("classic-host-4242", profile / "SingletonLock");
}

inline void write_storage_settings(const fs::path& profile,
                                   const quarn_storage::storage::StorageSettings& settings) {
    write_file(profile / quarn_storage::storage::kSettingsFile,
               quarn_storage::storage::settings_text(settings));
}

} // namespace quarn_adopt_test
