#include "core_harness_packs.hpp"

#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/writer.hpp"

#include <cstdio>

namespace core_harness {

namespace fs = std::filesystem;

namespace {

// Pack `id` version 1.0.0 with `manifest`, its "bin/fake" the fake sidecar, made the active one.
void activate_fake_pack(const fs::path& profile, const std::string& id,
                        const std::string& manifest) {
    const auto version_dir = profile / "plugins" / id / "1.0.0";
    fs::create_directories(version_dir / "bin");
    std::FILE* f = std::fopen((version_dir / "manifest.json").c_str(), "wb");
    std::fwrite(manifest.data(), 1, manifest.size(), f);
    std::fclose(f);
    fs::create_symlink(QUARN_FAKE_SIDECAR, version_dir / "bin" / "fake");
    f = std::fopen((profile / "plugins" / id / "current.txt").c_str(), "wb");
    std::fputs("1.0.0\n", f);
    std::fclose(f);
}

} // namespace

std::string program_version() {
    return std::string(quarn_desktop_lib::generated::context().version);
}

void install_fake_pack(const fs::path& profile, const std::string& id,
                       const std::optional<std::string>& separator) {
    const std::string capabilities = separator ? R"(["stem-split"])" : "[]";
    const std::string executable =
        separator
            ? R"({"bin":"bin/fake","args":["--separator",)" +
                  quarn_json::to_string(quarn_json::Value(quarn_json::String(*separator))) + "]}"
            : std::string(R"({"bin":"bin/fake"})");
    const std::string manifest =
        R"({"id":")" + id + R"(","name":")" + (separator ? "Test separator" : "Test processor") +
        R"(","version":"1.0.0","kind":"processor","hostMinVersion":")" + program_version() +
        R"(","platforms":["linux"],"capabilities":)" + capabilities +
        R"(,"assets":[],"license":"MIT",)"
        R"("author":{"name":"Quarn tests"},"executable":)" +
        executable + "}";
    activate_fake_pack(profile, id, manifest);
}

void install_fake_trainer(const fs::path& profile, const std::string& mode) {
    const std::string id = "vx.quarn.training.acestep";
    const std::string manifest =
        R"({"id":")" + id +
        R"(","name":"Test trainer","version":"1.0.0","kind":"training",)"
        R"("hostMinVersion":")" +
        program_version() +
        R"(","platforms":["linux"],"capabilities":[],"assets":[],"license":"MIT",)"
        R"("author":{"name":"Quarn tests"},"executable":{"bin":"bin/fake","args":["--trainer",)" +
        quarn_json::to_string(quarn_json::Value(quarn_json::String(mode))) + "]}}";
    activate_fake_pack(profile, id, manifest);
}

} // namespace core_harness
