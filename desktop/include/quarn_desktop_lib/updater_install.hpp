#pragma once
// The one staged shell update and its installation: verified again from the staged bytes just
// before the installer starts, so a file changed after the check never runs.
#include "quarn_desktop_lib/updater.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_desktop_lib::updater_install {

struct StagedUpdate {
    std::string version;
    std::filesystem::path path;
    updater::WevoReleaseApproval approval;
};

// Starts installers; only the Windows one can.
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    virtual std::expected<void, std::string> launch(const std::filesystem::path& installer,
                                                    const std::vector<std::string>& args) = 0;
    virtual void exit() = 0;
};

class Refusal {
public:
    enum class Kind { Off, NothingStaged, NotNewer, NoLongerVerifies, LaunchFailed };
    Kind kind;
    std::string detail; // the staged version, or the error text

    std::string message() const;
    // The coded error envelope for the first three kinds; {"ok": false, "error"} for the others.
    quarn_json::Value envelope() const;
    bool operator==(const Refusal&) const = default;
};

class Seam {
public:
    Seam(std::optional<std::string> release_key, std::string running_version,
         std::unique_ptr<UpdateInstaller> installer);
    // The installer's arguments then start the relaunched program on this profile.
    void with_profile_dir(std::optional<std::string> profile_dir);

    void record(StagedUpdate staged);
    std::expected<void, Refusal> install();

    UpdateInstaller& installer() { return *installer_; }
    const std::vector<std::string>& args() const { return args_; }

private:
    std::string running_version_;
    std::vector<std::string> args_;
    std::optional<std::string> release_key_;
    std::unique_ptr<UpdateInstaller> installer_;
    std::mutex mutex_;
    std::optional<StagedUpdate> staged_;
};

} // namespace quarn_desktop_lib::updater_install
