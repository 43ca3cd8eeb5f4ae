#pragma once
// The program's registration with the maker's other desktop applications: whether this launch
// may register, its own manifest document and icon, and the sibling-application setup handed to
// the Core. Nothing is written here; the Core host stores manifest and icon when it boots.
#include "quarn_desktop_lib/core_parts.hpp"

#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_desktop_lib::vexlo_manifest {

inline constexpr std::string_view kForceEnv = "QUARN_VEXLO_REGISTER";
inline constexpr std::string_view kIconName = "icon-256.png";

// (`register` is a C++ keyword, hence the longer namespace name.)
namespace registration {

// The facts of this launch that decide whether it registers.
struct Launch {
    std::string_view version;
    bool profile_override = false; // "--profile-dir" on the command line, usable or not
    bool release = false;          // the release build option
    bool forced = false;           // QUARN_VEXLO_REGISTER is exactly "1"
    static Launch of_process(std::string_view version);
};

// Why this launch must not register, or none.
std::optional<std::string> skip_reason(const Launch& launch);

} // namespace registration

// The manifest document ("vexlo-plugin/1") of a launch of the executable at `exe`.
quarn_json::Object document(std::string_view exe, std::string_view version);

// The application icon, 256 by 256 pixels, PNG, compiled into the program.
std::span<const std::uint8_t> icon();

using IconFiles = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// The sibling-application protocol's services that registration needs.
class Protocol {
public:
    virtual ~Protocol() = default;
    // Whether this user has per-user sibling roots.
    virtual bool user_roots() const = 0;
    // Checks the manifest text with the protocol's own check and builds the setup over the
    // checked record, the user's roots and the icon files. A refusal is the check outcome's
    // diagnostic text.
    virtual std::expected<std::shared_ptr<quarn_core::host::vexlo::SiblingSetup>, std::string>
    setup(const std::string& manifest_text, IconFiles icons) const = 0;
};

// The running executable's path as text, or why there is none.
std::expected<std::string, std::string> executable_path();

// The setup for this launch, or none when it skips registration (a line on standard error) or
// cannot prepare it (a "vexlo off" warning). `protocol` null: the protocol is not in this build.
std::shared_ptr<quarn_core::host::vexlo::SiblingSetup>
for_user(const Protocol* protocol, const registration::Launch& launch,
         const std::expected<std::string, std::string>& exe);

// As above for this process: its command line, environment and executable.
std::shared_ptr<quarn_core::host::vexlo::SiblingSetup> for_user(const Protocol* protocol,
                                                                std::string_view version);

} // namespace quarn_desktop_lib::vexlo_manifest
