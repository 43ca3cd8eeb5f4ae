#pragma once
// "hardware-report.json": the last probed report of this machine, kept between runs so that the
// setup screen can show it at once while a fresh probe runs in the background. A report is only
// taken back under the machine key it was stored with.
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/probe.hpp"

#include "quarn_json/codec.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quarn_hardware::cache {

inline constexpr std::string_view kFileName = "hardware-report.json";

// The file's content, keys in this order.
struct CacheFile {
    std::uint32_t schema = 1; // only 1 is accepted
    std::string key;          // the machine key the report was probed under
    probe::HardwareReport report;

    static constexpr std::string_view json_name = "CacheFile";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schema", &CacheFile::schema),
                                  field("key", &CacheFile::key),
                                  field("report", &CacheFile::report)};
    }
};

// "platform|arch|host name|processor model|memory bytes|logical processors", the host name
// being COMPUTERNAME, else HOSTNAME, else empty. Another computer sharing the profile, more
// memory or another processor makes a cached report unusable.
std::string machine_key(const host::Host& host);

class ReportCache {
public:
    explicit ReportCache(std::filesystem::path path) : path_(std::move(path)) {}
    // The cache in `folder` ("hardware-report.json").
    static ReportCache in_dir(const std::filesystem::path& folder);

    const std::filesystem::path& path() const noexcept { return path_; }

    // The cached report when the file holds schema 1 and exactly `key`; none on any problem
    // (missing, unreadable, not JSON, wrong shape, another key). Never changes the file. Blocking.
    std::optional<probe::HardwareReport> load(std::string_view key) const;

    // Replaces the file with `report` under `key`, creating the folder when needed. The old file
    // stays whole until the new one is in place (a uniquely named temporary renamed over it).
    // Blocking.
    std::expected<void, std::error_code> store(std::string_view key,
                                               const probe::HardwareReport& report) const;

    // True the first time in this process for this file's path (whichever value asks), false
    // afterwards: each cache file is refreshed in the background at most once per run.
    bool begin_refresh() const;

private:
    std::filesystem::path path_;
};

} // namespace quarn_hardware::cache
