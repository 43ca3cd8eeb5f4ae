#include "vexlo_protocol/link.hpp"

#include "vexlo_protocol/handoff.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_log/log.hpp"

#include <unistd.h>

namespace vexlo_protocol::pair::link {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::pair::link";
}

std::string LinkError::text() const {
    return (kind == Kind::Registry ? "vexlo registry: " : "vexlo listener: ") + detail;
}

std::expected<void, LinkError> register_manifest(const LinkConfig& config) {
    auto registered =
        siblings::registry::ensure_registered(config.roots, config.manifest, config.files);
    if (!registered)
        return std::unexpected(LinkError{LinkError::Kind::Registry, registered.error().text()});
    quarn_log::info(
        kTarget, "vexlo manifest registered",
        {{"id", quarn_json::Value(config.manifest.id)},
         {"outcome", quarn_json::Value(siblings::registry::registration_name(*registered))}});
    return {};
}

std::expected<manifest::run::VexloRun, LinkError>
advertise(const LinkConfig& config, std::uint16_t port, const std::string& intro) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(LinkError{LinkError::Kind::Listener, ec.message()});
    manifest::run::VexloRun run;
    run.schema = std::string(manifest::run::kRunSchema);
    run.id = config.manifest.id;
    run.pid = static_cast<std::uint32_t>(::getpid());
    run.exe = exe.native();
    run.port = port;
    run.instance_id = store::generate_token().substr(0, 32);
    run.started_at = handoff::utc_now_ms();
    run.intro_secret = intro;
    if (auto written = siblings::advert::write_advert(config.roots, run); !written)
        return std::unexpected(LinkError{LinkError::Kind::Registry, written.error().text()});
    quarn_log::info(kTarget, "vexlo advert written",
                    {{"id", quarn_json::Value(run.id)}, {"port", quarn_json::Value(port)}});
    return run;
}

void withdraw(const LinkConfig& config) {
    if (auto removed = siblings::advert::remove_advert(config.roots, config.manifest.id); !removed)
        quarn_log::warn(kTarget, "vexlo advert not removed: " + removed.error().text(),
                        {{"id", quarn_json::Value(config.manifest.id)}});
}

} // namespace vexlo_protocol::pair::link
