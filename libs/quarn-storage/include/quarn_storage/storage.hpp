#pragma once
// The heavy data root: the folder under which the Core keeps its bulky stores (plug-in packs,
// engine staging and the like). By default it is the profile's data folder; the user may record
// another folder, and QUARN_DATA_DIR overrides both. This module decides which folder it is,
// reports the data location to the renderer, records a newly chosen folder as pending, and sets
// a damaged settings file aside without losing the path it held.
//
// Every operation reads "storage-location.json" afresh; nothing is cached and no lock is held.
// The operations block (small file reads and writes): callers on the asynchronous run time run
// them on the blocking pool.
#include "quarn_storage/clock.hpp"
#include "quarn_storage/storage/settings.hpp"

#include "quarn_json/codec.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_storage::document {
class File;
struct Found;
} // namespace quarn_storage::document

namespace quarn_storage::storage {

class StorageError {
public:
    // The settings cannot be used: unreadable, from a newer version, or damaged and impossible
    // to set aside. The cause is kept for logs, not shown.
    struct Unavailable {
        std::string cause;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct AlreadyCurrent {
        friend bool operator==(AlreadyCurrent, AlreadyCurrent) = default;
    };
    struct InsideCurrent {
        friend bool operator==(InsideCurrent, InsideCurrent) = default;
    };
    struct NotEmpty {
        friend bool operator==(NotEmpty, NotEmpty) = default;
    };
    struct Io {
        std::error_code error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Encode {
        std::string message;
        friend bool operator==(const Encode&, const Encode&) = default;
    };
    using Variant = std::variant<Unavailable, AlreadyCurrent, InsideCurrent, NotEmpty, Io, Encode>;

    template <class V>
    requires std::is_constructible_v<Variant, V> StorageError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    // The text users see: "storage location settings are unavailable", "This is already Quarn’s
    // data location.", "Choose a folder outside the current Quarn data location.", "Choose an
    // empty folder for Quarn data.", or the I/O or JSON error's own text.
    std::string display() const;

    friend bool operator==(const StorageError&, const StorageError&) = default;

private:
    Variant value_;
};

template <class T> using StorageResult = std::expected<T, StorageError>;

// The data location as the renderer sees it.
struct StorageLocation {
    std::string data_path;    // the heavy data root
    std::string default_path; // the default data folder as the creator passed it
    std::optional<std::string> pending_data_path;
    std::optional<SettingsRecovery> settings_recovered;

    static constexpr std::string_view json_name = "StorageLocation";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("dataPath", &StorageLocation::data_path),
                                  field("defaultPath", &StorageLocation::default_path),
                                  field("pendingDataPath", &StorageLocation::pending_data_path),
                                  field("settingsRecovered", &StorageLocation::settings_recovered)};
    }
};

class Storage {
public:
    // `root` is the default data folder (the profile's data folder); it holds the settings file
    // and the recovery record. `recover_settings` false makes a read-only probe: a damaged
    // settings file is reported as Unavailable instead of being set aside.
    explicit Storage(std::filesystem::path root,
                     std::optional<std::filesystem::path> data_dir_override = std::nullopt,
                     bool recover_settings = true,
                     clock::UnixMillis now = clock::system_unix_millis);

    // recover_settings true, the override from QUARN_DATA_DIR (see with_data_dir_override).
    static Storage from_env(std::filesystem::path root);

    // A copy whose override is `value`: absent or empty clears it, other text sets it.
    Storage with_data_dir_override(std::optional<std::string_view> value) const;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::optional<std::filesystem::path>& data_dir_override() const noexcept {
        return data_dir_override_;
    }
    bool recover_settings() const noexcept { return recover_settings_; }

    // The override, else the settings' non-empty "dataPath", else `root`; always resolved.
    StorageResult<std::filesystem::path> heavy_data_root() const;
    StorageResult<StorageLocation> storage_location() const;
    // Records `chosen` as the pending data location after checking it: not the current root,
    // not inside it or around it, empty or not yet there. Nothing is moved and "dataPath" stays.
    // No folder (or an empty path) just answers the current location.
    StorageResult<StorageLocation>
    choose_storage_location(const std::optional<std::filesystem::path>& chosen) const;

    // Empty settings when the file does not exist. A file that cannot be parsed is set aside
    // under a unique name and a recovery record is written (with recover_settings), else
    // Unavailable. So is one larger than settings can be, or a pipe, socket or device in the
    // file's place, set aside unread: the start cannot go on without this file, and none of them
    // holds settings. A file that cannot be read, or one from a newer version, is left untouched
    // and reported as Unavailable.
    StorageResult<StorageSettings> read_settings() const;
    // The recovery record, when it exists and reads.
    std::optional<SettingsRecovery> settings_recovery() const;
    // Removes the temporaries that a write of the settings or of the record left when it died.
    // For the Core's start, before anything of this run writes either.
    void sweep_temporaries() const;

private:
    // Writes the recovery record for a settings file `found` set aside (the default settings);
    // a file that could not be set aside is reported as Unavailable.
    StorageResult<StorageSettings> recover(const document::Found& found,
                                           std::optional<std::string> salvaged) const;
    // Sets a settings file that was not read aside (with recover_settings, else Unavailable
    // with `cause`) and writes the recovery record.
    StorageResult<StorageSettings> recover_unread(document::File& file, std::string cause) const;

    std::filesystem::path root_;
    std::optional<std::filesystem::path> data_dir_override_;
    bool recover_settings_ = true;
    clock::UnixMillis now_;
};

// Replaces "storage-location.json" in `root` (created with its parents if missing). A file there
// that cannot be read, or one from a newer version, is never written over (Unavailable); one that
// does not parse is set aside under a unique name first.
StorageResult<void> write_settings(const std::filesystem::path& root,
                                   const StorageSettings& settings);

// Absolute (joined to the current folder, when it can be found) and lexically normalised: "."
// dropped, ".." removes the previous component but never climbs above the root. Links are not
// followed.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// AlreadyCurrent when both name the same folder, InsideCurrent when either contains the other.
StorageResult<void> valid_target(const std::filesystem::path& current,
                                 const std::filesystem::path& candidate);

// Whether `candidate` is `outer` or lies inside it, component by component. A rest that starts
// with a ".." component climbs out again, so it does not count; "..backup" is an ordinary name.
bool contained(const std::filesystem::path& outer, const std::filesystem::path& candidate);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace quarn_storage::storage

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_storage::storage::StorageLocation);
