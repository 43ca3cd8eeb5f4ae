#pragma once
// The document that describes one backup: the roots that were backed up, the folders holding
// their backups, and one record per file with its size and either its digest (a copy) or its
// file identity (a hard link). Written as the plan "adopt-plan.json" before anything is copied,
// then as "adopt-manifest.json", unsealed and at last sealed with the digest of its own
// canonical bytes (an unkeyed self-check against damage and hand edits, not a signature).
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/overrides.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/root.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_adopt::manifest {

inline constexpr std::string_view kManifestFile = "adopt-manifest.json";
inline constexpr std::string_view kPlanFile = "adopt-plan.json";

enum class StoredMode : std::uint8_t { Copy, Link };

} // namespace quarn_adopt::manifest

template <> struct quarn_json::EnumTags<quarn_adopt::manifest::StoredMode> {
    static constexpr std::array<std::string_view, 2> tags{"copy", "link"};
};

namespace quarn_adopt::manifest {

struct FileRecord {
    Root root = Root::P;
    std::string rel;
    std::uint64_t bytes = 0;
    std::optional<std::string> sha256;
    StoredMode mode = StoredMode::Copy;
    std::optional<probes::FileId> file_id;
    std::optional<std::uint64_t> offset;

    static constexpr std::string_view json_name = "FileRecord";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("root", &FileRecord::root),
                                  field("rel", &FileRecord::rel),
                                  field("bytes", &FileRecord::bytes),
                                  field("sha256", &FileRecord::sha256).null_when_absent(),
                                  field("mode", &FileRecord::mode),
                                  field("fileId", &FileRecord::file_id),
                                  field("offset", &FileRecord::offset)};
    }
    friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct Roots {
    std::string p;
    std::string h;
    std::string backup;
    std::optional<std::string> heavy_backup;
    std::vector<overrides::OverrideRoots> overrides;

    static constexpr std::string_view json_name = "Roots";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{
            field("P", &Roots::p), field("H", &Roots::h), field("backup", &Roots::backup),
            field("heavyBackup", &Roots::heavy_backup).null_when_absent(),
            field("overrides", &Roots::overrides)
                .defaulted()
                .omit_when(
                    [](const std::vector<overrides::OverrideRoots>& o) { return o.empty(); })};
    }
    friend bool operator==(const Roots&, const Roots&) = default;
};

struct Manifest {
    std::uint32_t version = 1;
    std::string created_at;
    std::string wevo_version;
    Roots roots;
    std::vector<FileRecord> files;
    std::optional<std::string> sealed;

    static constexpr std::string_view json_name = "Manifest";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("version", &Manifest::version),
                                  field("createdAt", &Manifest::created_at),
                                  field("wevoVersion", &Manifest::wevo_version),
                                  field("roots", &Manifest::roots),
                                  field("files", &Manifest::files),
                                  field("sealed", &Manifest::sealed)};
    }
    friend bool operator==(const Manifest&, const Manifest&) = default;

    // Canonical bytes through the atomic write; context "writing " + target.
    Result<void> write(const std::filesystem::path& target) const;
    // One manifest or plan, without the seal check.
    static Result<Manifest> read(const std::filesystem::path& file);
    // "adopt-manifest.json" of a finished backup: sealed, matching its seal, naming this folder.
    static Result<Manifest> read_sealed(const std::filesystem::path& folder);

    // Two-space indentation, fixed key order, no final newline; with "sealed" when set.
    std::string canonical_bytes() const;
    // The same without "sealed", whatever it holds: what the seal is computed over.
    std::string unsealed_bytes() const;
    std::string seal() const;

    std::filesystem::path source_root(Root root) const;
    std::filesystem::path backup_root(Root root) const;
    std::filesystem::path source_path(const FileRecord& record) const;
    std::filesystem::path backup_entry(const FileRecord& record) const;
};

} // namespace quarn_adopt::manifest

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_adopt::manifest::FileRecord);
QUARN_JSON_EXTERN_RECORD(quarn_adopt::manifest::Roots);
QUARN_JSON_EXTERN_RECORD(quarn_adopt::manifest::Manifest);
