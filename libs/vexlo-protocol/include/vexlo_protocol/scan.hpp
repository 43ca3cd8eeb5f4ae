#pragma once
// Discovery: for every registered sibling, whether an instance runs now and where it can be
// reached, judged against the process table. Adverts of processes that are gone or now run
// another program are removed; adverts that are readable but do not fit are reported and kept.
#include "vexlo_protocol/siblings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexlo_protocol::siblings::proc_linux {

enum class PortOwner : std::uint8_t { Owned, NotOwned, Unverified };

std::optional<std::filesystem::path> process_image(std::uint32_t pid);
PortOwner port_owner(std::uint32_t pid, std::uint16_t port);

} // namespace vexlo_protocol::siblings::proc_linux

namespace vexlo_protocol::siblings::proc_check {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool image_matches(std::uint32_t pid, const std::filesystem::path& path);

} // namespace vexlo_protocol::siblings::proc_check

namespace vexlo_protocol::siblings::scan {

struct NoAdvert {};
struct Live {
    manifest::run::VexloRun advert;
    proc_linux::PortOwner owner = proc_linux::PortOwner::Owned;
};
struct Stale {};
struct Mismatch {
    std::string reason;
};
struct Invalid {
    std::string reason;
};
using AdvertVerdict = std::variant<NoAdvert, Live, Stale, Mismatch, Invalid>;

struct Sibling {
    registry::Registered registered;
    AdvertVerdict verdict;
};

AdvertVerdict judge(const roots::VexloRoots& roots, const registry::Registered& registered);
std::vector<Sibling> rescan(const roots::VexloRoots& roots, std::string_view except_id);

} // namespace vexlo_protocol::siblings::scan
