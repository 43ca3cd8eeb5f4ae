#pragma once
// The Core inside the desktop program: its configuration and the composition that starts it.
//
// The Core's front door (log, registry, event bus, loopback server, agent token) is the real
// quarn-core. The composition reaches the Core host through `host::CoreParts`; its production
// form (`host::runtime_host`) builds the real engine runtime of quarn-host, registers its
// channels and serves the media routes over the track library. The service bundle and gestures,
// the feature channels and the pairing library are not in the tree yet: that host starts no LAN
// pairing.
#include "quarn_desktop_lib/core_parts.hpp"
#include "quarn_desktop_lib/node_runtime.hpp"

#include "vexlo_shell/core_start.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn_storage::logger {
class Logger;
}

namespace quarn_desktop_lib::embedded_core {

struct CoreConfig {
    std::filesystem::path profile_dir;
    std::string session_token;
    std::string product_name;
    std::string app_version;
    std::variant<std::pair<std::filesystem::path, node_runtime::Source>, std::string> node;
    std::shared_ptr<quarn_core::host::vexlo::SiblingSetup> vexlo_setup;
    // The packaged program (what the desktop always is): features that run only on other
    // platforms, such as training, say so instead of offering themselves.
    bool packaged = true;
    host::HostFactory host; // the Core host's parts; `runtime_host` unless a test injects its own
};

// The running Core as the shell keeps it.
struct Running {
    std::shared_ptr<quarn_core::server::RunningCore> core;
    std::shared_ptr<host::RuntimeHandle> engines;
    std::shared_ptr<host::Gestures> gestures;
    std::shared_ptr<quarn_core::pair_lan::PairLan> lan; // none when off or not started
    // Where the panic hook files crash reports (the hook holds it weakly, so it lives here).
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes;
};

// The Core composition: log, marks, engines, services, channels, serving (with the any-port
// fallback), agent endpoint, LAN pairing. Yields the running Core or one error text. Runs on
// the process-wide run time.
boost::asio::awaitable<std::expected<Running, std::string>>
start_core(CoreConfig config, std::optional<vexlo_shell::core_start::Listener> listener);

// Files a crash report into the Core log ("uncaught <kind>", redacted as diagnostics redact) for
// a Core host without a diagnostics service (the production host's diagnostics also upload it).
class LogCrashes final : public quarn_core::crash::CrashTarget {
public:
    explicit LogCrashes(std::shared_ptr<quarn_storage::logger::Logger> logger);
    void report_crash(std::string_view kind, std::string_view message) override;
    std::string redact_text(std::string_view text) const override;

private:
    std::shared_ptr<quarn_storage::logger::Logger> logger_;
};

} // namespace quarn_desktop_lib::embedded_core
