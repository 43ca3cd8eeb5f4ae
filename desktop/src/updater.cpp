#include "quarn_desktop_lib/updater.hpp"

#include "quarn_desktop_lib/updater_feed.hpp"

#include "quarn_json/value_codecs.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_trust/b64.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <utility>

namespace quarn_desktop_lib::updater {

namespace rs = quarn_trust::release_signature;
using quarn_trust::updater::UpdateStatus;

std::string printed(const Outcome& outcome) {
    struct Print {
        std::string operator()(const Disabled& d) const {
            return "Disabled { reason: " + quarn_json::debug_string(d.reason) + " }";
        }
        std::string operator()(const Current& c) const {
            return "Current { version: " + quarn_json::debug_string(c.version) + " }";
        }
        std::string operator()(const Pending& p) const {
            return "Pending { version: " + quarn_json::debug_string(p.version) + " }";
        }
        std::string operator()(const Staged& s) const {
            const auto& sig = s.approval.signature;
            return "Staged { version: " + quarn_json::debug_string(s.version) +
                   ", path: " + quarn_json::debug_string(s.path.string()) +
                   ", approval: WevoReleaseApproval { signature: ReleaseSignature { version: " +
                   quarn_json::debug_string(sig.version) +
                   ", file: " + quarn_json::debug_string(sig.file) +
                   ", sha512: " + quarn_json::debug_string(sig.sha512) +
                   ", sig: " + quarn_json::debug_string(sig.sig) + " } } }";
        }
        std::string operator()(const Refused& r) const {
            return "Refused { message: " + quarn_json::debug_string(r.message) + " }";
        }
    };
    return std::visit(Print{}, outcome);
}

std::string trimmed_base(std::string_view base) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base);
}

boost::asio::awaitable<Outcome> check_and_stage(CheckInputs in) {
    const std::string base = trimmed_base(in.feed_base);
    if (base.empty()) co_return Disabled{std::string(kNoFeed)};
    if (!in.release_key) co_return Disabled{std::string(kNoKey)};
    const auto report = [&](const UpdateStatus& status) {
        if (in.progress) in.progress(status);
    };
    auto& fetcher = *in.fetcher;

    auto feed_fetch = fetcher.fetch_text(base + "/latest.json", {{"cache-control", "no-cache"}},
                                         quarn_trust::fetch::Kind::Feed);
    auto feed = co_await std::move(feed_fetch);
    if (!feed) co_return Refused{feed.error().js_string()};
    auto latest = updater_feed::parse_latest(*feed, kPlatform);
    if (!latest) co_return Refused{std::move(latest.error())};
    auto newer = updater_feed::is_newer(latest->version, in.running_version);
    if (!newer) co_return Refused{std::move(newer.error())};
    if (!*newer) co_return Current{latest->version};
    const std::string& version = latest->version;
    // The download goes to the address that was checked, not to its text.
    const auto inside = updater_feed::inside_feed(base, latest->url);
    if (!inside) co_return Refused{"update url " + latest->url + " is outside the Wevo feed"};
    const std::string& url = *inside;
    report(UpdateStatus::available(version));

    const std::string name = rs::installer_file_name(rs::ReleaseFlavor::Wevo, version);
    const std::string named = rs::wevo::url_file_name(url);
    if (named != name) co_return Refused{"update url names " + named + ", not the Wevo installer"};

    // A missing document is decided from the 404 status itself, never from the text.
    auto doc_fetch = rs::fetch_release_document(fetcher, rs::ReleaseFlavor::Wevo, base, version);
    auto document = co_await std::move(doc_fetch);
    if (!document) co_return Refused{std::move(document.error())};
    if (!*document) co_return Pending{version};
    const rs::ReleaseSignature& signature = **document;
    if (auto ok = rs::verify_release_signature_for(rs::ReleaseFlavor::Wevo, signature, version,
                                                   signature.sha512, *in.release_key);
        !ok)
        co_return Refused{std::move(ok.error())};

    report(UpdateStatus::downloading(0));
    // The download's progress, at most one status per kDownloadStep and only on a new percent.
    std::uint32_t shown = 0;
    auto last = std::chrono::steady_clock::now();
    Staging staging(in.staging, name);
    std::optional<std::error_code> write_error;
    auto download = fetcher.fetch_streamed(
        url, {}, quarn_trust::fetch::Kind::Installer,
        [&](std::string_view piece) -> std::expected<void, std::string> {
            if (auto written = staging.write(piece); !written) {
                write_error = written.error();
                return std::unexpected(written.error().message());
            }
            return {};
        },
        [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            if (!total || *total == 0) return;
            const auto percent =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(100, received * 100 / *total));
            const auto now = std::chrono::steady_clock::now();
            if (percent == shown || (now - last < kDownloadStep && percent < 100)) return;
            shown = percent;
            last = now;
            report(UpdateStatus::downloading(percent));
        });
    auto received = co_await std::move(download);
    if (write_error) co_return Refused{"staging " + name + " failed: " + write_error->message()};
    if (!received) co_return Refused{received.error().js_string()};
    if (auto ok =
            rs::verify_release_signature_for(rs::ReleaseFlavor::Wevo, signature, signature.version,
                                             staging.sha512_base64(), *in.release_key);
        !ok)
        co_return Refused{std::move(ok.error())};

    auto staged = staging.commit();
    if (!staged) co_return Refused{"staging " + name + " failed: " + staged.error().message()};
    co_return Staged{version, std::move(*staged), WevoReleaseApproval{signature}};
}

Staging::Staging(std::filesystem::path folder, std::string_view name)
    : folder_(std::move(folder)), target_(folder_ / std::string(name)),
      hasher_(quarn_storage::hash::Algorithm::Sha512) {}

Staging::~Staging() {
    fd_ = {};
    if (tmp_ && !committed_) {
        std::error_code ec;
        std::filesystem::remove(*tmp_, ec);
    }
}

std::unexpected<std::error_code> Staging::fail(std::error_code error) {
    if (!error_) error_ = error;
    fd_ = {};
    if (tmp_) {
        std::error_code ec;
        std::filesystem::remove(*tmp_, ec);
        tmp_.reset();
    }
    return std::unexpected(*error_);
}

std::expected<void, std::error_code> Staging::open() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fail(ec);
    // What a killed earlier staging of this name left: one check runs at a time per profile.
    quarn_storage::atomic::sweep_temporaries(target_);
    const auto tmp = quarn_storage::atomic::tmp_sibling(target_, true);
    quarn_storage::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail({errno, std::system_category()});
    fd_ = std::move(fd);
    tmp_ = tmp;
    return {};
}

std::expected<void, std::error_code> Staging::write(std::string_view bytes) {
    if (error_) return std::unexpected(*error_);
    if (!fd_)
        if (auto opened = open(); !opened) return opened;
    if (auto ec = quarn_storage::write_all(fd_.get(), std::as_bytes(std::span(bytes))))
        return fail(ec);
    hasher_.update(bytes);
    return {};
}

std::string Staging::sha512_base64() {
    return quarn_trust::b64::encode_standard(hasher_.finish_bytes());
}

std::expected<std::filesystem::path, std::error_code> Staging::commit() {
    if (error_) return std::unexpected(*error_);
    if (!fd_)
        if (auto opened = open(); !opened) return std::unexpected(opened.error());
    if (::fsync(fd_.get()) != 0) return fail({errno, std::system_category()});
    // The data reached the file system only if the close says so.
    if (auto closed = fd_.close()) return fail(closed);
    // The same point between staging and the rename as every staged replacement has.
    quarn_storage::crash_point::reach("atomic.staged");
    if (::rename(tmp_->c_str(), target_.c_str()) != 0) return fail({errno, std::system_category()});
    committed_ = true;
    if (auto synced = quarn_storage::atomic::sync_folder(folder_); !synced)
        return std::unexpected(synced.error());
    return target_;
}

std::expected<std::filesystem::path, std::error_code>
stage(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
    Staging staging(folder, name);
    if (auto written = staging.write(bytes); !written) return std::unexpected(written.error());
    return staging.commit();
}

} // namespace quarn_desktop_lib::updater
