#pragma once
// The user's decisions about a finished backup: put it back in place, see its size, delete it,
// and delete what a restore set aside. A restore never overwrites a live file: each one it
// replaces is first moved into a set-aside folder beside its root, whose list names what it may
// hold, so deleting the set-aside files later removes those and nothing else.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_adopt::restore {

inline constexpr std::string_view kListFile = "restore-list.json";

struct RestoreList {
    std::uint32_t version = 1;
    std::vector<std::string> files;

    static constexpr std::string_view json_name = "RestoreList";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("version", &RestoreList::version),
                                  field("files", &RestoreList::files)};
    }
    friend bool operator==(const RestoreList&, const RestoreList&) = default;
};

struct BackupSize {
    std::uint64_t copied = 0; // the space the backup occupies
    std::uint64_t linked = 0; // what it shares with the live files
    friend bool operator==(const BackupSize&, const BackupSize&) = default;
};

// Puts the backup of `profile` back. The set-aside folders created, in order: the profile's, the
// heavy root's, the overrides'. A backup whose recorded folders are not, by identity, the profile
// and the folders it uses now is refused before anything is created.
Result<std::vector<std::filesystem::path>> restore(const std::filesystem::path& backup,
                                                   const std::filesystem::path& profile,
                                                   state::Time now, probes::Probes& probes);
Result<BackupSize> backup_size(const std::filesystem::path& backup);
Result<std::optional<std::filesystem::path>> delete_backup(const std::filesystem::path& backup);
// True when the folder is gone afterwards.
Result<bool> delete_pre_restore(const std::filesystem::path& folder);

// The stamp of a set-aside folder's name ("shell-pre-restore-" + stamp, or "quarn-pre-restore-"
// + stamp and optionally "-tracks", "-plugins" or "-adapters"), when the name is one.
std::optional<std::string> set_aside_stamp(std::string_view name);

// What a restore that died left in `parent`: the temporaries of the list in each set-aside folder
// there, and a set-aside folder left empty then (a restore makes its folders and writes their
// lists before it moves anything, so one that died before a list was in place set nothing aside).
// A restore does this beside every root before it makes its own folders.
void sweep_unlisted_set_asides(const std::filesystem::path& parent);

} // namespace quarn_adopt::restore

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_adopt::restore::RestoreList);
