#pragma once
// One update check of the shell's self-update: the feed's "latest.json", the version order, the
// signed release document, the installer download (with its progress) and its verification, and
// the staging of the verified bytes. Every failure becomes an outcome; nothing is retried within
// a check.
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

// Writes the bytes under `name` in `folder` (created with its parents) through a unique
// temporary beside it, synced and renamed over any earlier file; the final path. Temporaries of
// that name left by a killed earlier staging are removed first.
std::expected<std::filesystem::path, std::error_code>
stage(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

} // namespace quarn_desktop_lib::updater
