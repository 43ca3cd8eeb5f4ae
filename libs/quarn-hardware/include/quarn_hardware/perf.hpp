#pragma once
// The performance settings: how many processor threads the local engines may use, kept in
// "perf-settings.json" in the Core's data folder and turned into thread counts for this
// computer. The one reader and writer of that file: the channels, the Core host's thread cap and
// the training host all go through `PerfStore`.
#include "quarn_storage/clock.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace quarn_storage::document {
class File;
}

namespace quarn_hardware::perf {

inline constexpr std::string_view kFileName = "perf-settings.json";

enum class PerfProfile : std::uint8_t { Safe, Balanced, Max, Custom };

} // namespace quarn_hardware::perf

template <> struct quarn_json::EnumTags<quarn_hardware::perf::PerfProfile> {
    static constexpr std::array<std::string_view, 4> tags{"safe", "balanced", "max", "custom"};
};

namespace quarn_hardware::perf {

using quarn_json::field;

struct PerfSettings {
    PerfProfile profile = PerfProfile::Balanced;
    // The custom profile's thread count, kept whatever the profile; 0 means unset.
    std::uint64_t custom_threads = 0;

    bool operator==(const PerfSettings&) const = default;

    static constexpr std::string_view json_name = "PerfSettings";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("profile", &PerfSettings::profile),
                                  field("customThreads", &PerfSettings::custom_threads)};
    }
};

// The thread count each fixed profile gives on this computer.
struct PerfThreads {
    std::uint64_t safe = 1;
    std::uint64_t balanced = 1;
    std::uint64_t max = 1;

    bool operator==(const PerfThreads&) const = default;

    static constexpr std::string_view json_name = "PerfThreads";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("safe", &PerfThreads::safe),
                                  field("balanced", &PerfThreads::balanced),
                                  field("max", &PerfThreads::max)};
    }
};

struct PerfInfo {
    PerfSettings settings;
    std::uint64_t logical_cores = 1;
    PerfThreads threads;

    bool operator==(const PerfInfo&) const = default;

    static constexpr std::string_view json_name = "PerfInfo";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("settings", &PerfInfo::settings),
                                  field("logicalCores", &PerfInfo::logical_cores),
                                  field("threads", &PerfInfo::threads)};
    }
};

class PerfError {
public:
    // A profile text other than the four; `text` is the renderer's String() of what was given.
    struct UnknownProfile {
        std::string text;
    };
    // The file could not be written (or a damaged one could not be moved aside first).
    struct Save {
        std::error_code error;
    };
    // The file was written by a newer Quarn; it is read but never rewritten.
    struct Newer {};

    template <class V>
    requires(std::is_same_v<V, UnknownProfile> || std::is_same_v<V, Save> ||
             std::is_same_v<V, Newer>) PerfError(V v)
        : value_(std::move(v)) {}

    template <class V> bool is() const { return std::holds_alternative<V>(value_); }
    template <class V> const V* get() const { return std::get_if<V>(&value_); }

    // "unknown performance profile: <text>", "could not save performance settings: <error>".
    std::string display() const;

private:
    std::variant<UnknownProfile, Save, Newer> value_;
};

// Threads of each profile on `cores` logical processors (0 taken as 1): balanced max(P - 2, 1),
// safe min(max(P / 3, 2), balanced), max P, custom min(max(custom, 1), P).
PerfThreads threads_for(std::uint64_t cores);
std::uint64_t threads_for(const PerfSettings& settings, std::uint64_t cores);

// Receives a one-line account of a damaged file that was set aside.
using Notice = std::function<void(std::string_view message)>;

class PerfStore {
public:
    // `file` is the settings file itself; `logical_cores` is taken as at least 1. Sweeps what a
    // write that died left beside the file (once per process); nothing else.
    PerfStore(std::filesystem::path file, std::size_t logical_cores,
              quarn_storage::clock::UnixMillis now = quarn_storage::clock::system_unix_millis,
              Notice notice = {});
    // The store of the data folder `folder` ("perf-settings.json").
    static PerfStore in_dir(const std::filesystem::path& folder, std::size_t logical_cores);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::size_t logical_cores() const noexcept { return cores_; }

    // The stored settings, read afresh. A missing, unreadable or damaged file, an unknown profile
    // and a customThreads that is not a whole number read as balanced and 0. Never fails.
    PerfSettings get() const;
    // The thread count the stored settings give on this computer.
    std::size_t thread_cap() const;
    PerfInfo info() const;

    // Stores the profile and the custom count (limited to 0..cores), then reads the file back.
    // A file that is not a JSON object is first set aside under a unique time-stamped name; an
    // unreadable file (larger than settings can be included), or one from a newer version, is
    // never written over.
    std::expected<PerfInfo, PerfError> set(std::uint64_t custom_threads, PerfProfile profile) const;
    // The channel's argument: "profile" must be one of the four texts exactly; "customThreads" a
    // finite number (fraction dropped, limited to 0..cores), anything else gives 0. `value` is
    // nullptr when there is no argument.
    std::expected<PerfInfo, PerfError> set_value(const quarn_json::Value* value) const;

private:
    std::filesystem::path path_;
    std::size_t cores_;
    Notice notice_;
    // Shared by the copies of a store: each read and write goes through the one document file.
    std::shared_ptr<quarn_storage::document::File> file_;
};

} // namespace quarn_hardware::perf
