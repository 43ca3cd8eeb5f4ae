#include "quarn_desktop_lib/updater_install.hpp"

#include "quarn_desktop_lib/updater_feed.hpp"
#include "quarn_desktop_lib/updater_relaunch.hpp"

#include "vexlo_shell/gesture/gesture.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_trust/b64.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quarn_desktop_lib::updater_install {

std::string Refusal::message() const {
    switch (kind) {
    case Kind::Off:
        return "the Wevo updater is off in this build";
    case Kind::NothingStaged:
        return "no verified update is staged";
    case Kind::NotNewer:
        return "staged " + detail + " is not newer than this build";
    case Kind::NoLongerVerifies:
        return "staged installer no longer verifies: " + detail;
    case Kind::LaunchFailed:
        return "could not start the installer: " + detail;
    }
    return {};
}

quarn_json::Value Refusal::envelope() const {
    switch (kind) {
    case Kind::Off:
        return vexlo_shell::gesture::envelope_err(message(), "not_ported");
    case Kind::NothingStaged:
    case Kind::NotNewer:
        return vexlo_shell::gesture::envelope_err(message(), "not_found");
    case Kind::NoLongerVerifies:
    case Kind::LaunchFailed:
        break;
    }
    quarn_json::Object o;
    o["ok"] = false;
    o["error"] = message();
    return o;
}

namespace {

// The staged file's SHA-512 in standard base64, read in blocks (an installer is large), or none
// when it cannot be read as a regular file.
std::optional<std::string> sha512_base64_file(const std::filesystem::path& path) {
    const quarn_storage::UniqueFd fd =
        quarn_storage::open_regular(path, false).value_or(quarn_storage::UniqueFd());
    if (!fd) return std::nullopt;
    const auto digest =
        quarn_storage::hash::digest_fd_blocking(fd.get(), quarn_storage::hash::Algorithm::Sha512);
    if (!digest) return std::nullopt;
    return quarn_trust::b64::encode_standard(*digest);
}

} // namespace

Seam::Seam(std::optional<std::string> release_key, std::string running_version,
           std::unique_ptr<UpdateInstaller> installer)
    : running_version_(std::move(running_version)),
      args_(updater_relaunch::nsis_args(std::nullopt)), release_key_(std::move(release_key)),
      installer_(std::move(installer)) {}

void Seam::with_profile_dir(std::optional<std::string> profile_dir) {
    args_ = updater_relaunch::nsis_args(profile_dir ? std::optional<std::string_view>(*profile_dir)
                                                    : std::nullopt);
}

void Seam::record(StagedUpdate staged) {
    std::lock_guard lock(mutex_);
    staged_ = std::move(staged);
}

std::expected<void, Refusal> Seam::install() {
    using Kind = Refusal::Kind;
    // Held to the end: a check that finishes meanwhile records its update after this install.
    std::lock_guard lock(mutex_);
    if (!staged_) return std::unexpected(Refusal{Kind::NothingStaged, {}});
    auto newer = updater_feed::is_newer(staged_->version, running_version_);
    if (!newer || !*newer) {
        std::string version = staged_->version;
        staged_.reset(); // the file stays for the relaunch sweep
        return std::unexpected(Refusal{Kind::NotNewer, std::move(version)});
    }
    const auto digest = sha512_base64_file(staged_->path);
    if (!digest) {
        staged_.reset();
        return std::unexpected(Refusal{Kind::NothingStaged, {}});
    }
    std::optional<std::string_view> key;
    if (release_key_) key = *release_key_;
    // What verify_wevo_download checks, over a digest taken from the file as a stream.
    const auto& signature = staged_->approval.signature;
    namespace rs = quarn_trust::release_signature;
    if (auto ok = rs::verify_release_signature_for(rs::ReleaseFlavor::Wevo, signature,
                                                   signature.version, *digest, key);
        !ok) {
        std::error_code ignored;
        std::filesystem::remove(staged_->path, ignored);
        staged_.reset();
        return std::unexpected(Refusal{Kind::NoLongerVerifies, std::move(ok.error())});
    }
    if (auto launched = installer_->launch(staged_->path, args_); !launched)
        return std::unexpected(Refusal{Kind::LaunchFailed, std::move(launched.error())});
    return {};
}

} // namespace quarn_desktop_lib::updater_install
