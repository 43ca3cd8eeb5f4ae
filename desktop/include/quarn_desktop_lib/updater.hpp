#pragma once
// One update check of the shell's self-update: the feed's "latest.json", the version order, the
// signed release document, the installer download (with its progress) written to the staging
// folder as it arrives, its verification, and the rename that makes a verified installer staged.
// Every failure becomes an outcome; nothing is retried within a check.
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_trust/fetch.hpp"
#include "quarn_trust/release_signature.hpp"
#include "quarn_trust/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_desktop_lib::updater {

// The feed entry read, on every operating system: only the Windows installer is ever offered.
inline constexpr std::string_view kPlatform = "windows-x86_64";
inline constexpr std::string_view kNoFeed = "no Wevo update feed in this build";
inline constexpr std::string_view kNoKey = "no Wevo release key in this build";
// Download progress is reported at most about ten times a second.
inline constexpr std::chrono::milliseconds kDownloadStep{100};

struct WevoReleaseApproval {
    quarn_trust::release_signature::ReleaseSignature signature;
    bool operator==(const WevoReleaseApproval&) const = default;
};

struct Disabled {
    std::string reason;
    bool operator==(const Disabled&) const = default;
};
struct Current {
    std::string version;
    bool operator==(const Current&) const = default;
};
struct Pending {
    std::string version;
    bool operator==(const Pending&) const = default;
};
struct Staged {
    std::string version;
    std::filesystem::path path;
    WevoReleaseApproval approval;
    bool operator==(const Staged&) const = default;
};
struct Refused {
    std::string message;
    bool operator==(const Refused&) const = default;
};

using Outcome = std::variant<Disabled, Current, Pending, Staged, Refused>;

// The variant's name and its fields, for the log ("Refused { message: \"...\" }").
std::string printed(const Outcome& outcome);

using Progress = std::function<void(const quarn_trust::updater::UpdateStatus&)>;

struct CheckInputs {
    std::string feed_base; // may be empty
    std::string running_version;
    std::optional<std::string> release_key; // Ed25519 public key, PEM
    std::filesystem::path staging;
    std::shared_ptr<quarn_trust::fetch::Fetcher> fetcher;
    Progress progress;
};

// The feed base without its trailing "/" characters; empty means no feed.
std::string trimmed_base(std::string_view base);

boost::asio::awaitable<Outcome> check_and_stage(CheckInputs inputs);

// An installer written under `name` in `folder` as its bytes arrive, never held whole: at the
// first write the folder is made with its parents, temporaries of that name left by a killed
// earlier staging are removed, and a unique temporary beside the final name is created (never
// through a link). The bytes are hashed as they go; commit syncs the temporary and renames it
// over any earlier file. A temporary not committed is removed when the writer goes, and after
// the first failure every step answers it.
class Staging {
public:
    Staging(std::filesystem::path folder, std::string_view name);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    std::expected<void, std::error_code> write(std::string_view bytes);
    // The SHA-512 of every byte written, in standard base64; call once, after the last write.
    std::string sha512_base64();
    // The final path.
    std::expected<std::filesystem::path, std::error_code> commit();

private:
    std::expected<void, std::error_code> open();
    std::unexpected<std::error_code> fail(std::error_code error);

    std::filesystem::path folder_;
    std::filesystem::path target_;
    std::optional<std::filesystem::path> tmp_;
    quarn_storage::UniqueFd fd_;
    quarn_storage::hash::Hasher hasher_;
    std::optional<std::error_code> error_;
    bool committed_ = false;
};

// The bytes staged whole through a Staging writer; the final path.
std::expected<std::filesystem::path, std::error_code>
stage(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

} // namespace quarn_desktop_lib::updater
