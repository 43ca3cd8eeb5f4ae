#pragma once
// What adoption asks of the machine: locks, free space, file identities, hard links, the folder
// overrides of the environment, waiting and progress. Every adoption operation takes the probes
// as an argument; the shell supplies the real answers and tests supply doubles.
#include "quarn_json/codec.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_adopt::probes {

// The identity of a stored file: two paths name one file when volume and index are equal.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;

    static constexpr std::string_view json_name = "FileId";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("volume", &FileId::volume), field("index", &FileId::index),
                                  field("size", &FileId::size)};
    }
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct Free {
    friend bool operator==(const Free&, const Free&) = default;
};
struct Stale {
    std::string description;
    friend bool operator==(const Stale&, const Stale&) = default;
};
struct Held {
    std::string description;
    friend bool operator==(const Held&, const Held&) = default;
};
using LockState = std::variant<Free, Stale, Held>;

// The holder's description when the lock is held by a live process.
inline std::optional<std::string> held_by(const LockState& state) {
    if (const auto* held = std::get_if<Held>(&state)) return held->description;
    return std::nullopt;
}

class Probes {
public:
    virtual ~Probes() = default;

    virtual LockState electron_lock(const std::filesystem::path& profile) = 0;
    virtual LockState wevo_lock(const std::filesystem::path& profile) = 0;
    virtual std::expected<std::uint64_t, std::error_code>
    free_bytes(const std::filesystem::path& folder) = 0;
    // The path's metadata, following links.
    virtual std::expected<FileId, std::error_code> file_id(const std::filesystem::path& path);
    // A hard link at `created` naming the file `existing`.
    virtual std::expected<void, std::error_code> link(const std::filesystem::path& existing,
                                                      const std::filesystem::path& created);
    // QUARN_DATA_DIR when set and valid Unicode.
    virtual std::optional<std::string> data_dir_override();
    // The variable when set and valid Unicode (an empty value comes back empty).
    virtual std::optional<std::string> dir_override(std::string_view variable);
    // The only way adoption waits, so a double can make retries instant.
    virtual void sleep(std::chrono::milliseconds duration);
    // Before each file of the backup, with its zero-based index.
    virtual std::expected<void, std::error_code>
    before_file(std::size_t index, const std::filesystem::path& source) = 0;
    // Once, after the backup and before verification.
    virtual void before_verify(const std::filesystem::path& backup);
};

} // namespace quarn_adopt::probes

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_adopt::probes::FileId);
