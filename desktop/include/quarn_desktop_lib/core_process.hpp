#pragma once
// The running Core as the shell keeps it: the desktop program's Core wiring for the shell's
// set-up, start, window and exit hooks.
#include "quarn_desktop_lib/boot.hpp"
#include "quarn_desktop_lib/compose.hpp"
#include "quarn_desktop_lib/core_parts.hpp"

#include "vexlo_shell/application.hpp"
#include "vexlo_shell/core_start.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/server.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quarn_desktop_lib::vexlo_manifest {
class Protocol;
}

namespace quarn_desktop_lib::embedded_core {

// The desktop program's Core wiring.
class CoreProcess {
public:
    using Config = CoreConfig;
    using Running = embedded_core::Running;
    using CorePair = std::pair<std::shared_ptr<quarn_core::server::RunningCore>,
                               std::shared_ptr<host::RuntimeHandle>>;

    boot::BootGate boot;

    static std::expected<Running, std::string>
    start(Config config, std::optional<vexlo_shell::core_start::Listener> l);
    static vexlo_shell::core_start::CoreInfo info(const Running& r);
    void keep(Running r);
    void window_built();
    static Config config(vexlo_shell::Application& app, std::filesystem::path profile,
                         std::string token);
    static void after_start(vexlo_shell::Application& app, CoreProcess& process);
    static void stop(CoreProcess& process);

    std::optional<CorePair> take_core();
    std::shared_ptr<quarn_core::pair_lan::PairLan>
    take_lan_locked(std::unique_lock<std::mutex>& lock);
    std::mutex& lan_mutex() { return lan_mutex_; }
    std::shared_ptr<host::Gestures> gestures() const;

    // The host factory used by `config` (a test program replaces it before set-up).
    static void set_host_factory(host::HostFactory factory);
    // The sibling-application protocol that `config` prepares this launch's registration with
    // (none: registration is off with a warning when a launch would register).
    static void set_sibling_protocol(std::shared_ptr<const vexlo_manifest::Protocol> protocol);

private:
    mutable std::mutex core_mutex_;
    std::optional<CorePair> core_;
    mutable std::mutex gestures_mutex_;
    std::shared_ptr<host::Gestures> gestures_;
    std::mutex lan_mutex_;
    std::shared_ptr<quarn_core::pair_lan::PairLan> lan_;
    std::mutex crashes_mutex_;
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes_; // kept for the life of the process
};

} // namespace quarn_desktop_lib::embedded_core
