#pragma once
// The one error of the plug-in store and installer. Display texts are the sentences that reach
// the user (install replies carry them after "install failed: ").
#include "quarn_json/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_plugins::error {

class PluginError {
public:
    enum class Kind : std::uint8_t {
        InvalidSegment,     // "invalid plugin " + "id" or "version"
        DownloadCancelled,  // "download cancelled for " + asset path
        InstallCancelled,   // "install cancelled"
        HostIncompatible,   // the host check's text
        UnsafeAssetPath,    // "unsafe asset path: " + path
        UnsafeZipEntry,     // the guard's text
        AllSourcesFailed,   // "all sources failed for " + path + ": " + cause
        NoRollbackTarget,   // "no other version to roll back to for " + id
        ManifestUnreadable, // "installed manifest is missing or unreadable for " + id@version
        Zip,                // the archive reader's text
        Io,                 // the system error's own text
        Json,               // the JSON reader's or writer's text
        Host,               // the Core host's text
    };

    static PluginError invalid_segment(std::string_view field) {
        return {Kind::InvalidSegment, std::string(field)};
    }
    static PluginError download_cancelled(std::string path) {
        return {Kind::DownloadCancelled, std::move(path)};
    }
    static PluginError install_cancelled() { return {Kind::InstallCancelled, {}}; }
    static PluginError host_incompatible(std::string text) {
        return {Kind::HostIncompatible, std::move(text)};
    }
    static PluginError unsafe_asset_path(std::string path) {
        return {Kind::UnsafeAssetPath, std::move(path)};
    }
    static PluginError unsafe_zip_entry(std::string text) {
        return {Kind::UnsafeZipEntry, std::move(text)};
    }
    static PluginError all_sources_failed(std::string path, std::string cause) {
        return {Kind::AllSourcesFailed, std::move(path), std::move(cause)};
    }
    static PluginError no_rollback_target(std::string id) {
        return {Kind::NoRollbackTarget, std::move(id)};
    }
    static PluginError manifest_unreadable(std::string id, std::string version) {
        return {Kind::ManifestUnreadable, std::move(id), std::move(version)};
    }
    static PluginError zip(std::string text) { return {Kind::Zip, std::move(text)}; }
    static PluginError io(std::error_code error);
    static PluginError json(const quarn_json::Error& error) {
        return {Kind::Json, error.display()};
    }
    static PluginError host(std::string text) { return {Kind::Host, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    std::string display() const;
    // The wrapped system error of Io; empty for the other kinds.
    std::error_code io_error() const noexcept { return io_; }
    // The payload texts: the first (path, id, text...) and the second (cause, version).
    const std::string& first() const noexcept { return a_; }
    const std::string& second() const noexcept { return b_; }

    bool operator==(const PluginError&) const = default;

private:
    PluginError(Kind k, std::string a, std::string b = {})
        : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_;
    std::string a_;
    std::string b_;
    std::error_code io_;
};

template <class T> using Result = std::expected<T, PluginError>;

// For `return std::unexpected(io_error(ec))` at the many file-system call sites.
inline std::unexpected<PluginError> io_failure(std::error_code ec) {
    return std::unexpected(PluginError::io(ec));
}

} // namespace quarn_plugins::error

namespace quarn_plugins {
using error::PluginError;
using error::Result;
} // namespace quarn_plugins
