#include "vexlo_protocol/scan.hpp"

#include "quarn_log/log.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_process/procfs.hpp"

#include <set>

namespace vexlo_protocol::siblings::proc_linux {

std::optional<std::filesystem::path> process_image(std::uint32_t pid) {
    return quarn_process::procfs::process_image(pid);
}

PortOwner port_owner(std::uint32_t pid, std::uint16_t port) {
    std::set<std::uint64_t> wanted;
    for (const auto& l : quarn_process::procfs::tcp_listeners(port))
        wanted.insert(l.inode);
    if (wanted.empty()) return PortOwner::NotOwned;
    auto held = quarn_process::procfs::socket_inodes(pid);
    if (!held) return PortOwner::Unverified;
    for (auto inode : *held)
        if (wanted.contains(inode)) return PortOwner::Owned;
    return PortOwner::NotOwned;
}

} // namespace vexlo_protocol::siblings::proc_linux

namespace vexlo_protocol::siblings::proc_check {

namespace {
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    return ec ? p : canonical;
}
} // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Component comparison: doubled and trailing separators make no difference.
    std::vector<std::string> ca, cb;
    for (const auto& part : resolved(a))
        if (!part.empty()) ca.push_back(part.native());
    for (const auto& part : resolved(b))
        if (!part.empty()) cb.push_back(part.native());
    return ca == cb;
}

bool image_matches(std::uint32_t pid, const std::filesystem::path& path) {
    auto image = proc_linux::process_image(pid);
    return image && same_path(*image, path);
}

} // namespace vexlo_protocol::siblings::proc_check

namespace vexlo_protocol::siblings::scan {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::siblings::scan";
using manifest::error::debug_quoted;
} // namespace

AdvertVerdict judge(const roots::VexloRoots& roots, const registry::Registered& registered) {
    const std::string& id = registered.manifest.id;
    auto read = advert::read_advert(roots, id);
    if (!read) return Invalid{read.error().text()};
    if (!*read) return NoAdvert{};
    auto& outcome = **read;
    if (auto* unknown = std::get_if<manifest::error::UnknownSchema>(&outcome))
        return Invalid{"schema " + manifest::error::debug_schema(unknown->schema)};
    if (auto* refused = std::get_if<manifest::error::Refused>(&outcome))
        return Invalid{manifest::error::joined(refused->refusals)};
    const auto& run = std::get<manifest::error::Valid<manifest::run::VexloRun>>(outcome).record;
    if (run.id != id) return Mismatch{"advert id " + debug_quoted(run.id) + " in " + id + ".json"};
    if (!quarn_process::alive(static_cast<pid_t>(run.pid)) ||
        !proc_check::image_matches(run.pid, run.exe)) {
        if (auto removed = advert::remove_advert(roots, id); !removed)
            quarn_log::warn(kTarget, "stale vexlo advert not removed: " + removed.error().text(),
                            {{"id", quarn_json::Value(id)}});
        return Stale{};
    }
    if (!proc_check::same_path(run.exe, registered.manifest.launch.path))
        return Mismatch{"exe " + debug_quoted(run.exe) + " != launch.path " +
                        debug_quoted(registered.manifest.launch.path)};
    const auto owner = proc_linux::port_owner(run.pid, run.port);
    if (owner == proc_linux::PortOwner::NotOwned)
        return Mismatch{"port " + std::to_string(run.port) + " is not owned by pid " +
                        std::to_string(run.pid)};
    return Live{run, owner};
}

std::vector<Sibling> rescan(const roots::VexloRoots& roots, std::string_view except_id) {
    std::vector<Sibling> out;
    for (auto& registered : registry::read_registry(roots, except_id)) {
        auto verdict = judge(roots, registered);
        const std::string* reason = nullptr;
        if (auto* m = std::get_if<Mismatch>(&verdict)) reason = &m->reason;
        if (auto* i = std::get_if<Invalid>(&verdict)) reason = &i->reason;
        if (reason)
            quarn_log::warn(kTarget, "vexlo advert ignored: " + *reason,
                            {{"id", quarn_json::Value(registered.manifest.id)}});
        out.push_back(Sibling{std::move(registered), std::move(verdict)});
    }
    return out;
}

} // namespace vexlo_protocol::siblings::scan
