#pragma once
// The running-instance advert (schema "vexlo-run/1"): which process runs an application, its
// executable, the loopback port of its sibling routes and the secret a pair request must carry.
#include "vexlo_protocol/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexlo_protocol::manifest::run {

inline constexpr std::string_view kRunSchema = "vexlo-run/1";

struct VexloRun {
    std::string schema;
    std::string id;
    std::uint32_t pid = 0;
    std::string exe;
    std::uint16_t port = 0;
    std::string instance_id;
    std::string started_at;
    std::string intro_secret;
    bool operator==(const VexloRun&) const = default;
    static constexpr std::string_view json_name = "VexloRun";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schema", &VexloRun::schema),
                                  field("id", &VexloRun::id),
                                  field("pid", &VexloRun::pid),
                                  field("exe", &VexloRun::exe),
                                  field("port", &VexloRun::port),
                                  field("instanceId", &VexloRun::instance_id),
                                  field("startedAt", &VexloRun::started_at),
                                  field("introSecret", &VexloRun::intro_secret)};
    }
};

std::string to_pretty_text(const VexloRun& run);
// The advert checks, in their order.
std::vector<error::VexloRefusal> run_refusals(const VexloRun& run);
error::VexloOutcome<VexloRun> parse_vexlo_run(std::string_view text);
error::VexloOutcome<VexloRun> read_vexlo_run(const std::filesystem::path& path);
// "2024-05-01T10:00:00Z" or with a fraction of one or more digits before the Z.
bool is_rfc3339_utc(std::string_view text);

} // namespace vexlo_protocol::manifest::run
