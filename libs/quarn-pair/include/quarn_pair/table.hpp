#pragma once
// The paired devices document "devices.json": every phone ever approved, active or revoked,
// written whole after every change.
#include "quarn_pair/error.hpp"

#include "quarn_contract/pair.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_pair::table {

using error::PairError;
using quarn_contract::pair::Platform;

enum class RevokeReason : std::uint8_t { User, Idle, Reuse, Forget, Cert };
std::string_view reason_text(RevokeReason reason) noexcept;

struct DeviceRow {
    std::string device_id;
    std::string name;
    Platform platform = Platform::Android;
    std::string app_version;
    std::string created_at;
    std::string last_seen_at;
    std::string last_addr;
    std::string refresh_hash;
    std::optional<std::string> prev_refresh_hash;
    std::optional<std::string> prev_rotated_at;
    std::vector<std::string> scopes;
    std::optional<std::string> revoked_at;
    std::optional<RevokeReason> revoke_reason;
    quarn_json::Object extra; // keys this build does not know, kept in their order

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct DevicesDoc {
    std::uint32_t version = 1;
    std::string core_id;
    std::string core_name;
    std::vector<DeviceRow> devices;
    quarn_json::Object extra;

    friend bool operator==(const DevicesDoc&, const DevicesDoc&) = default;
};

// The document, kept by the profile's one document protocol (quarn_storage::document). No
// document when the file is missing or was malformed (then moved aside under a unique
// "devices.json.<millis>.corrupt" name, so an earlier quarantined copy is never overwritten). A
// file of another version, one that cannot be read (larger than the cap included) or one that
// cannot be moved aside is an error, and save never writes over it.
std::expected<std::optional<DevicesDoc>, PairError> load(const std::filesystem::path& path);
std::expected<void, PairError> save(const std::filesystem::path& path, const DevicesDoc& doc);
// The document's text: two-space indentation, fixed key order, one final line feed.
std::string to_text(const DevicesDoc& doc);

// Parent folder created, mode 0600, fixed temporary name, synced before and after the rename.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes);

} // namespace quarn_pair::table
