#pragma once
// The two per-user folders through which the maker's applications find each other: the data root
// (one folder per registered application under "apps") and the run root (one advert per running
// application); the atomic file operations used for every file there; registration of this
// program's manifest, the registry of installed siblings, and the advert files.
#include "vexlo_protocol/manifest.hpp"
#include "vexlo_protocol/run.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vexlo_protocol::siblings {

namespace fs = std::filesystem;

struct SiblingError {
    enum class Kind : std::uint8_t { UnsafeAppId, UnsafeIconName, Refused, Serialise, Io };
    Kind kind = Kind::Io;
    std::string value;                                   // id, file name, writer error
    std::vector<manifest::error::VexloRefusal> refusals; // Refused
    std::string path;                                    // Io
    std::string op;                                      // Io: "create dir", "create", ...
    std::error_code error;                               // Io

    static SiblingError io(std::string op, const fs::path& path, std::error_code error);
    std::string text() const;
};

} // namespace vexlo_protocol::siblings

namespace vexlo_protocol::siblings::roots {

struct VexloRoots {
    fs::path data;
    fs::path run;

    static std::optional<VexloRoots> from_env(bool windows);
    static std::optional<VexloRoots> for_user();

    std::expected<fs::path, SiblingError> app_dir(std::string_view id) const;
    std::expected<fs::path, SiblingError> advert_path(std::string_view id) const;
};

} // namespace vexlo_protocol::siblings::roots

namespace vexlo_protocol::siblings::fsio {

std::expected<void, SiblingError> ensure_dir(const fs::path& path, bool private_mode);
std::expected<void, SiblingError> write_atomic(const fs::path& path, std::string_view bytes,
                                               bool private_mode);
std::expected<void, SiblingError> restrict(const fs::path& path, bool dir);

} // namespace vexlo_protocol::siblings::fsio

namespace vexlo_protocol::siblings::registry {

struct Registered {
    fs::path dir;
    manifest::VexloPlugin manifest;
};

enum class Registration : std::uint8_t { Written, Healed, Unchanged };
std::string_view registration_name(Registration r);

using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

std::expected<Registration, SiblingError> ensure_registered(const roots::VexloRoots& roots,
                                                            const manifest::VexloPlugin& manifest,
                                                            const Files& files);

// The readable siblings sorted by id (byte order), without the folder named `except_id`.
std::vector<Registered> read_registry(const roots::VexloRoots& roots, std::string_view except_id);
std::optional<Registered> read_one(const fs::path& dir, const std::string& name);

} // namespace vexlo_protocol::siblings::registry

namespace vexlo_protocol::siblings::advert {

std::expected<void, SiblingError> write_advert(const roots::VexloRoots& roots,
                                               const manifest::run::VexloRun& run);
// None when there is no advert file (not an existing regular file).
std::expected<std::optional<manifest::error::VexloOutcome<manifest::run::VexloRun>>, SiblingError>
read_advert(const roots::VexloRoots& roots, std::string_view id);
std::expected<void, SiblingError> remove_advert(const roots::VexloRoots& roots,
                                                std::string_view id);

} // namespace vexlo_protocol::siblings::advert
